import { defineConfig } from "vitest/config";
// @ts-ignore plain JS build script
import { thirdPartyNotices } from "./scripts/notices.mjs";

export default defineConfig({
  base: "./",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  plugins: [thirdPartyNotices()],
  build: { outDir: "dist", emptyOutDir: true },
  server: { port: 5174, strictPort: true, host: "127.0.0.1" },
  test: {
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.mjs"],
    environment: "node",
  },
});
