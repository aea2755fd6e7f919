import { defineConfig } from "vitest/config";

// Browser tests: the built page in Debian's Chromium against the fake engine under tests/ui.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.test.ts"],
    environment: "node",
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false,
  },
});
