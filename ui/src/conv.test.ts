import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "./i18n";
import { actionCall, bubbleLook, canSend, convMatches, convTitle, engineQuery, firstAction, mergeThread, noteText, searchRows, threadState } from "./conv";

describe("conversation search", () => {
  const c = { name: "AYŞE IŞIK", phone: "905551112233", last_text: "Kargo ne zaman?" };
  it.each([
    ["", true],
    ["ayşe", true],
    // the Turkish i letters are one letter
    ["ışık", true],
    ["işik", true],
    ["IŞIK", true],
    // name, phone and last text run together without separators
    ["işik9055", true],
    ["2233kargo", true],
    ["KARGO NE", true],
    ["ankara", false],
  ])("%j -> %s", (q, want) => {
    expect(convMatches(c, q)).toBe(want);
  });

  it("takes a missing name, phone or last text as empty", () => {
    expect(convMatches({ jid: "x", last_text: null }, "null")).toBe(false);
    expect(convMatches({ phone: "90" }, "90")).toBe(true);
  });
});

describe("conversation title", () => {
  it.each([
    [{ jid: "j", name: "Can", phone: "90" }, "Can"],
    [{ jid: "j", name: "", phone: "90" }, "+90"],
    [{ jid: "123@lid", name: "", phone: "" }, "123@lid"],
  ])("%j", (c, want) => {
    expect(convTitle(c)).toBe(want);
  });
});

describe("thread buttons", () => {
  const jid = "905551112233@s.whatsapp.net";
  it.each([
    ["handover", { jid, ai_enabled: 1 }, ["conv:handover", jid]],
    ["resume", { jid, ai_enabled: 1 }, ["conv:resume", jid]],
    ["pause3", { jid, ai_enabled: 1 }, ["conv:pause", jid, 3]],
    ["pauseAll", { jid, ai_enabled: 1 }, ["conv:pause", jid, -1]],
    // the engine stores 0/1; the switch sends the opposite as a boolean
    ["toggleAi", { jid, ai_enabled: 1 }, ["conv:setAi", jid, false]],
    ["toggleAi", { jid, ai_enabled: 0 }, ["conv:setAi", jid, true]],
  ] as const)("%s %j", (action, c, want) => {
    expect(actionCall(action, c)).toEqual(want);
  });

  it.each([
    [{ block: "", ai_enabled: 1 }, "handover"],
    [{ block: "Konuşma insana devredildi", ai_enabled: 1 }, "resume"],
    // a block the hand-back cannot lift still offers it
    [{ block: "Saatlik cevap sınırı (döngü koruması)", ai_enabled: 1 }, "resume"],
    [{ block: "Bu kişi için temsilci kapalı", ai_enabled: 0 }, "handover"],
  ])("first button for %j is %s", (c, want) => {
    expect(firstAction(c)).toBe(want);
  });
});

describe("composer", () => {
  it.each([
    ["", false],
    ["   \t\n", false],
    [" merhaba ", true],
  ])("%j sendable: %s", (text, want) => {
    expect(canSend(text)).toBe(want);
  });
});

describe("bubble look", () => {
  it.each([
    ["musteri", "in", ""],
    ["temsilci", "agent", "Temsilci"],
    ["insan", "owner", "Siz"],
    ["sistem", "system", ""],
    ["bot", "agent", ""],
  ])("%s", (author, cls, label) => {
    expect(bubbleLook(author)).toEqual({ cls, label });
  });
});

describe("search beyond the loaded list", () => {
  const row = (jid: string, name: string, last_ts: number) => ({ jid, name, last_ts, phone: "", last_text: "" });
  const loaded = [row("a", "Ayşe Kaya", 50), row("b", "Mehmet", 40)];
  it.each([
    // search, the engine's answer, the jids shown
    ["ayşe", null, ["a"]],
    ["ayşe", [], ["a"]],
    ["ayşe", [row("a", "Ayşe Kaya", 50)], ["a"]],
    // older chats the page did not hold come after, newest first, each once
    ["ayşe", [row("a", "Ayşe Kaya", 50), row("c", "Ayşe Demir", 10), row("d", "Ayşe Can", 30)], ["a", "d", "c"]],
    ["zz", [row("c", "Ayşe Demir", 10)], ["c"]],
  ] as [string, any[] | null, string[]][])("%j with %j", (search, found, want) => {
    expect(searchRows(loaded, found, search).map((c) => c.jid)).toEqual(want);
  });
  it.each([
    ["  Ayşe ", "Ayşe"],
    ["+905551112233", "905551112233"],
    ["a+b", "a+b"],
  ])("asks the engine for %j as %j", (typed, asked) => {
    expect(engineQuery(typed)).toBe(asked);
  });
  it("keeps the older messages shown above a reloaded window", () => {
    const m = (id: number, ts = id) => ({ id, ts });
    const windowOf = (from: number) => Array.from({ length: 200 }, (_, i) => m(from + i));
    const ids = (r: { messages: any[] }) => [r.messages[0]?.id, r.messages.at(-1)?.id, r.messages.length];
    // 400 shown (201..600), two new ones came: the newest window is 403..602
    const shown = Array.from({ length: 400 }, (_, i) => m(201 + i));
    expect(ids(mergeThread(shown, true, windowOf(403)))).toEqual([201, 602, 402]);
    expect(mergeThread(shown, false, windowOf(403)).more).toBe(false);
    // a short chat is whole
    expect(mergeThread(shown, true, [m(1), m(2)])).toEqual({ messages: [m(1), m(2)], more: false });
    // nothing shown yet, or nothing older kept: the window alone, with more above it
    expect(ids(mergeThread([], false, windowOf(1)))).toEqual([1, 200, 200]);
    expect(mergeThread([], false, windowOf(1)).more).toBe(true);
    expect(mergeThread(windowOf(1), false, windowOf(1)).more).toBe(true);
    // the same time: the lower id is the older
    expect(ids(mergeThread([m(5, 100), m(6, 100)], true, [m(7, 100), ...windowOf(1000).slice(1)]))).toEqual([5, 1199, 202]);
  });
});

describe("thread state", () => {
  it.each([
    [{ block: "Konuşma insana devredildi" }, "kapali", "warn", "Konuşma insana devredildi"],
    [{ block: "" }, "kapali", "warn", "WhatsApp bağlı değil; temsilci bağlanınca cevap verir"],
    [{ block: "" }, "qr", "warn", "WhatsApp bağlı değil; temsilci bağlanınca cevap verir"],
    [{ block: "" }, "bagli", "ok", "Temsilci cevaplıyor"],
  ])("%j with WhatsApp %s is %s %s", (c, wa, tone, text) => {
    expect(threadState(c, wa)).toEqual({ tone, text });
  });
});

describe("the engine's notes in a chat", () => {
  afterEach(() => setLanguage("tr"));
  it.each([
    ["İnsana devredildi: panelden devralındı", "sistem", "Handed over to a person: taken over from the panel"],
    ["Sipariş #12 kaydedildi", "sistem", "Order #12 saved"],
    ["Sipariş #12 kaydedildi", undefined, "Order #12 saved"],
    // the same words from a person stay theirs
    ["İnsana devredildi: panelden devralındı", "musteri", "İnsana devredildi: panelden devralındı"],
    ["Merhaba", "sistem", "Merhaba"],
  ])("%j by %s reads %j", (text, author, want) => {
    setLanguage("en");
    expect(noteText(text, author)).toBe(want);
  });
});
