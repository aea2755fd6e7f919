import { describe, expect, it } from "vitest";
import { packageRoot, renderNotices } from "./notices.mjs";

describe("notices", () => {
  it.each([
    ["/a/ui/node_modules/preact/hooks/dist/hooks.module.js", "/a/ui/node_modules/preact"],
    ["/a/ui/node_modules/@scope/pkg/index.js", "/a/ui/node_modules/@scope/pkg"],
    ["/a/node_modules/x/node_modules/y/lib.js?commonjs", "/a/node_modules/x/node_modules/y"],
    ["\0/a/node_modules/z/index.js", "/a/node_modules/z"],
    ["/a/ui/src/main.tsx", null],
  ])("package of %s", (id, root) => {
    expect(packageRoot(id)).toBe(root);
  });

  it("puts components that share a licence text into one section", () => {
    const out = renderNotices([
      { name: "a", version: "1", ecosystem: "npm", text: "MIT text\n" },
      { name: "b", version: "2", ecosystem: "Debian", text: "GPL text" },
      { name: "c", version: "3", ecosystem: "npm", text: "MIT text" },
    ]);
    const sections = out.split("=".repeat(78) + "\n").slice(1);
    expect(sections).toHaveLength(2);
    expect(sections[0]).toBe("Used by / Kullanan:\n  a 1 (npm)\n  c 3 (npm)\n\nMIT text\n\n");
    expect(sections[1]).toContain("  b 2 (Debian)\n\nGPL text");
    expect(out).toMatch(/^Vexa AI Assistant/);
  });
});
