import "./install-api";
import { render } from "preact";
import { AppRoot } from "./app";
import { installDropGuard } from "./dropguard";
import "./style.css";

installDropGuard(window);
render(<AppRoot />, document.getElementById("root")!);
