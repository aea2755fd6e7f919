import "./install-api";
import { render } from "preact";
import { AppRoot } from "./app";
import "./style.css";

render(<AppRoot />, document.getElementById("root")!);
