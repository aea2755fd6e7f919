import { defineConfig } from "vitest/config";

// Browser tests: the built page in Debian's Chromium against the fake engine under tests/ui.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.test.ts"],
    environment: "node",
    // generous bounds: a loaded 2-core machine can take seconds per page load
    testTimeout: 120000,
    hookTimeout: 60000,
    fileParallelism: false,
    expect: { poll: { timeout: 20000, interval: 50 } },
  },
});
