import { createApi } from "./bridge";

// Imported first by main.tsx: window.api exists before any other module of the bundle runs.
window.api = createApi(window);
