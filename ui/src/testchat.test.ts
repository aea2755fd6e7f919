import { beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "./i18n";
import { fileName, initialPanes, metaText, newSandbox, withAnswer, withError, type Entry } from "./testchat";

beforeEach(() => setLanguage("tr"));

describe("test chat", () => {
  it.each([
    ["/home/a/Resimler/elbise.jpg", "elbise.jpg"],
    ["C:\\Users\\a\\ses kaydı.ogg", "ses kaydı.ogg"],
    ["yalniz.png", "yalniz.png"],
  ])("file name of %s", (path, want) => {
    expect(fileName(path)).toBe(want);
  });

  it.each([
    [{ ai: { profiles: [{ id: "a" }, { id: "b" }], active_profile: "b" } }, ["b"]],
    [{ ai: { profiles: [{ id: "a" }, { id: "b" }], active_profile: "" } }, ["a"]],
    [{ ai: { profiles: [] } }, []],
    [{}, []],
  ])("starts with the active connection: %j", (settings, want) => {
    expect(initialPanes(settings)).toEqual(want);
  });

  it("names the sandbox after the time", () => {
    expect(newSandbox(1765000000000)).toBe("s1765000000000");
  });

  it.each([
    [{ ms: 2345, usage: { input: 1200, output: 80 }, tools: ["urun_ara", "siparis_kaydet"] }, "2,3 sn · 1.280 token · urun_ara, siparis_kaydet"],
    [{ ms: 400, usage: { input: 10 }, tools: [] }, "0,4 sn · 10 token"],
    [{}, "0,0 sn · 0 token"],
  ])("meta line of %j", (answer, want) => {
    expect(metaText(answer)).toBe(want);
  });

  it("replaces the waiting mark with the events and the meta line, or with the error", () => {
    const me: Entry = { kind: "me", text: "x", image: null, audio: null };
    const items: Entry[] = [me, { kind: "wait" }];
    const out = withAnswer(items, { events: [{ type: "text", text: "a" }, { type: "order", order: {} }], usage: { input: 1, output: 1 }, ms: 1000 });
    expect(out.map((e) => e.kind)).toEqual(["me", "bot", "bot", "meta"]);
    expect(withAnswer(items, { ms: 0 }).map((e) => e.kind)).toEqual(["me", "meta"]);
    expect(withError(items, "Bağlantı bulunamadı")).toEqual([me, { kind: "err", text: "Bağlantı bulunamadı" }]);
  });
});
