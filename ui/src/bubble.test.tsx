// @vitest-environment jsdom
import { render } from "preact";
import { beforeEach, describe, expect, it } from "vitest";
import { MessageBubble } from "./conv";
import { setLanguage } from "./i18n";

const note = (m: Record<string, unknown>) => {
  const box = document.createElement("div");
  render(<MessageBubble m={{ author: "musteri", ts: 0, ...m }} />, box);
  return box.querySelector(".bubble-missing")?.textContent ?? null;
};

describe("a bubble of something that came but is not there", () => {
  beforeEach(() => setLanguage("tr"));

  it.each([
    [{ kind: "image", media_state: "indirilemedi", text: "bu" }, "⚠ Resim geldi ama indirilemedi"],
    [{ kind: "audio", media_state: "indirilemedi" }, "⚠ Sesli mesaj geldi ama indirilemedi"],
    [{ kind: "other", media_state: "indirilemedi" }, "⚠ Belge geldi ama indirilemedi"],
    [{ kind: "image", media_state: "saklanmadi" }, "⚠ Resim geldi ama saklanmadı"],
    [{ kind: "audio", media_state: "saklanmadi" }, "⚠ Sesli mesaj geldi ama saklanmadı"],
    [{ kind: "okunamadi", text: "" }, "⚠ Okunamayan bir mesaj geldi"],
    [{ kind: "image", media_state: "" }, null],
    [{ kind: "text", text: "merhaba", media_state: null }, null],
  ])("%j", (m, want) => {
    expect(note(m)).toBe(want);
  });

  it("speaks the owner's language", () => {
    setLanguage("en");
    expect(note({ kind: "okunamadi" })).toBe("⚠ A message came that could not be read");
    expect(note({ kind: "image", media_state: "indirilemedi" })).toBe("⚠ A picture came but could not be downloaded");
  });
});
