import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// Every import between the page sources, type-only ones included.
function importGraph(dir: string): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const name of readdirSync(dir)) {
    if (!/\.tsx?$/.test(name) || /\.test\./.test(name)) continue;
    const src = readFileSync(join(dir, name), "utf8");
    const deps = [...src.matchAll(/(?:^|\n)\s*(?:import|export)\b[^"';]*?["']\.\/([\w.-]+?)(?:\.tsx?)?["']/g)].map((m) => m[1]);
    graph.set(name.replace(/\.tsx?$/, ""), deps);
  }
  return graph;
}

// The first circle found, as the list of modules around it; empty when there is none.
export function findCircle(graph: Map<string, string[]>): string[] {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (m: string): string[] => {
    if (state.get(m) === "done" || !graph.has(m)) return [];
    if (state.get(m) === "open") return [...path.slice(path.indexOf(m)), m];
    state.set(m, "open");
    path.push(m);
    for (const d of graph.get(m)!) {
      const c = visit(d);
      if (c.length) return c;
    }
    path.pop();
    state.set(m, "done");
    return [];
  };
  for (const m of graph.keys()) {
    const c = visit(m);
    if (c.length) return c;
  }
  return [];
}

describe("module imports", () => {
  it("finds a circle when there is one", () => {
    const g = new Map([
      ["app", ["orders", "page"]],
      ["orders", ["page", "app"]],
      ["page", []],
    ]);
    expect(findCircle(g)).toEqual(["app", "orders", "app"]);
    expect(findCircle(new Map([["a", ["b"]], ["b", []]]))).toEqual([]);
  });

  it("run one way between the page sources", () => {
    const g = importGraph(__dirname);
    expect(g.get("orders")).toContain("page");
    expect(findCircle(g)).toEqual([]);
  });
});
