import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { apiCall, mediaUrl } from "./bridge";
import { useEngineEvent } from "./hooks";
import { foldForSearch, formatWhen, translate as t, translateMessage } from "./i18n";
import { OPEN_CONV_KEY, type PageContext } from "./page";
import { SEARCH_PAUSE_MS, useDebounced, useGrowingList } from "./scale";
import { Avatar, EmptyState, Icon, useBusy, useLoader } from "./widgets";

export type Conv = Record<string, any>;
export type Message = Record<string, any>;

// Over name, phone and last text run together, folded the same way whatever the language.
export function convMatches(c: Conv, search: string): boolean {
  if (!search) return true;
  const hay = foldForSearch(`${c?.name ?? ""}${c?.phone ?? ""}${c?.last_text ?? ""}`);
  return hay.includes(foldForSearch(search));
}

export function convTitle(c: Conv): string {
  if (c?.name) return String(c.name);
  if (c?.phone) return "+" + c.phone;
  return String(c?.jid ?? "");
}

export const statusPills: Record<string, { tone: string; text: string }> = {
  devredildi: { tone: "warn", text: "Size devredildi" },
  siparis: { tone: "ok", text: "Sipariş alındı" },
};

// What each thread button sends: channel and its arguments.
export type Action = "handover" | "resume" | "pause3" | "pauseAll" | "toggleAi";

export function actionCall(action: Action, c: Conv): [string, ...unknown[]] {
  const jid = String(c.jid);
  switch (action) {
    case "handover":
      return ["conv:handover", jid];
    case "resume":
      return ["conv:resume", jid];
    case "pause3":
      return ["conv:pause", jid, 3];
    case "pauseAll":
      return ["conv:pause", jid, -1];
    case "toggleAi":
      return ["conv:setAi", jid, !c.ai_enabled];
  }
}

// Hand-back is offered whenever something blocks the agent and the contact's agent is on.
export const firstAction = (c: Conv): Action => (c.block && c.ai_enabled ? "resume" : "handover");

export const canSend = (text: string) => text.trim() !== "";

// The thread's state pill: what keeps the agent from answering this chat, WhatsApp first.
export function threadState(c: Conv, waStatus: string): { tone: string; text: string } {
  // the list's words for a handed-over chat, whatever else holds the agent back
  if (c.status === "devredildi") return { tone: "warn", text: statusPills.devredildi.text };
  if (c.block) return { tone: "warn", text: String(c.block) };
  if (waStatus !== "bagli") return { tone: "warn", text: "WhatsApp bağlı değil; temsilci bağlanınca cevap verir" };
  return { tone: "ok", text: "Temsilci cevaplıyor" };
}

const NO_LABEL = "";

export function bubbleLook(author: unknown): { cls: string; label: string } {
  switch (author) {
    case "musteri":
      return { cls: "in", label: NO_LABEL };
    case "temsilci":
      return { cls: "agent", label: "Temsilci" };
    case "insan":
      return { cls: "owner", label: "Siz" };
    case "sistem":
      return { cls: "system", label: NO_LABEL };
    default:
      return { cls: "agent", label: NO_LABEL };
  }
}

// What the owner reads in place of media that came but is not there, or of a message that could
// not be read; "" when nothing is missing.
export function missingNote(m: Message): string {
  if (m.kind === "okunamadi") return "Okunamayan bir mesaj geldi";
  if (m.media_state !== "indirilemedi" && m.media_state !== "saklanmadi") return "";
  const kept = m.media_state === "saklanmadi";
  if (m.kind === "image") return kept ? "Resim geldi ama saklanmadı" : "Resim geldi ama indirilemedi";
  if (m.kind === "audio") return kept ? "Sesli mesaj geldi ama saklanmadı" : "Sesli mesaj geldi ama indirilemedi";
  return kept ? "Belge geldi ama saklanmadı" : "Belge geldi ama indirilemedi";
}

// Read once and removed at once: the customers page's one-shot choice of chat.
function takeHandoff(): string | null {
  try {
    const jid = sessionStorage.getItem(OPEN_CONV_KEY);
    sessionStorage.removeItem(OPEN_CONV_KEY);
    return jid || null;
  } catch {
    return null;
  }
}

// A chat opens with its newest messages; older ones come a window at a time as the owner
// scrolls up.
export const THREAD_WINDOW = 200;
const olderThan = (a: Message, b: Message) =>
  Number(a.ts) < Number(b.ts) || (Number(a.ts) === Number(b.ts) && Number(a.id) < Number(b.id));

// A reload asks for the newest window again and keeps the older messages already shown above it.
export function mergeThread(shown: Message[], shownMore: boolean, newest: Message[]): { messages: Message[]; more: boolean } {
  const full = newest.length >= THREAD_WINDOW;
  if (!full || shown.length === 0) return { messages: newest, more: full };
  const kept = shown.filter((m) => olderThan(m, newest[0]));
  return kept.length ? { messages: [...kept, ...newest], more: shownMore } : { messages: newest, more: true };
}

// The rows a search shows: the loaded list's matches, then what the engine found among all
// chats (older ones too), each chat once, newest first.
export function searchRows(loaded: Conv[], found: Conv[] | null, search: string): Conv[] {
  const local = loaded.filter((c) => convMatches(c, search));
  if (!found || found.length === 0) return local;
  const seen = new Set(local.map((c) => c?.jid));
  const more = found.filter((c) => c && !seen.has(c.jid));
  if (more.length === 0) return local;
  return [...local, ...more].sort((a, b) => (Number(b?.last_ts) || 0) - (Number(a?.last_ts) || 0));
}

// What the engine is asked for a search: digits without the "+" a number is written with.
export const engineQuery = (search: string) => search.trim().replace(/^\+/, "");

// The engine's own notes in a chat (a handover, a saved order, a failed answer), stored in
// Turkish, read in the owner's language; a customer's or the owner's words are never touched.
const NOTE = /^(İnsana devredildi: |Sipariş #\d+ kaydedildi$|Cevap üretilemedi: )/;
export function noteText(text: unknown, author?: unknown): string {
  const s = String(text ?? "");
  return (author === undefined || author === "sistem") && NOTE.test(s) ? translateMessage(s) : s;
}

export function MessageBubble({ m, onMedia }: { m: Message; onMedia?: () => void }) {
  const look = bubbleLook(m.author);
  const label = look.label ? t(look.label) : "";
  const when = formatWhen(m.ts);
  const missing = missingNote(m);
  return (
    <div class={"bubble " + look.cls}>
      {missing ? (
        <div class="bubble-missing" role="note">
          ⚠ {t(missing)}
        </div>
      ) : null}
      {m.kind === "image" && m.media ? <img class="bubble-img" src={mediaUrl(String(m.media))} alt="" loading="lazy" onLoad={onMedia} /> : null}
      {m.kind === "audio" ? (
        <div class="bubble-audio">
          <div>🎤 {t("Sesli mesaj")}</div>
          {m.media ? <audio controls src={mediaUrl(String(m.media))} /> : null}
        </div>
      ) : null}
      {m.text ? (
        <div class="bubble-text" dir="auto">
          {noteText(m.text, m.author)}
        </div>
      ) : null}
      <div class="bubble-meta">{[label, when].filter(Boolean).join(" ")}</div>
    </div>
  );
}

export function ConvPage({ ctx }: { ctx: PageContext }) {
  const [list, reloadList] = useLoader<Conv[]>(() => apiCall("conv:list"));
  const [selected, setSelected] = useState<string | null>(takeHandoff);
  // the messages with the chat they belong to, so another chat's thread is never shown; `more`
  // while older messages may be left to load
  const [thread, setThread] = useState<{ jid: string; messages: Message[]; more: boolean; older?: boolean }>({
    jid: "",
    messages: [],
    more: false,
  });
  const [text, setText] = useState("");
  const [search, setSearch] = useState("");
  // the open chat when the list does not hold it (older than the newest 500)
  const [single, setSingle] = useState<Conv | null>(null);
  const [found, setFound] = useState<{ q: string; rows: Conv[] } | null>(null);
  const [busy, error, run] = useBusy();
  const current = useRef(selected);
  current.current = selected;
  const end = useRef<HTMLDivElement>(null);
  const pane = useRef<HTMLDivElement>(null);
  const listPane = useRef<HTMLDivElement>(null);
  const query = useDebounced(engineQuery(search), SEARCH_PAUSE_MS);
  const asked = useRef("");
  asked.current = query;

  const loadThread = async (jid: string) => {
    try {
      const messages = await apiCall("conv:messages", jid, { limit: THREAD_WINDOW });
      const got = Array.isArray(messages) ? messages : [];
      if (current.current !== jid) return;
      setThread((t) => ({ jid, ...(t.jid === jid ? mergeThread(t.messages, t.more, got) : { messages: got, more: got.length >= THREAD_WINDOW }) }));
    } catch {
      // keeps what was shown
    }
  };
  const loading = useRef(false);
  const loadOlder = async () => {
    const jid = thread.jid;
    const first = thread.messages[0];
    if (loading.current || !thread.more || !first || current.current !== jid) return;
    loading.current = true;
    try {
      const older = await apiCall("conv:messages", jid, { limit: THREAD_WINDOW, before: first.id });
      const got = Array.isArray(older) ? older : [];
      if (current.current !== jid) return;
      setThread((t) =>
        t.jid === jid && t.messages[0] === first
          ? { jid, messages: [...got, ...t.messages], more: got.length >= THREAD_WINDOW, older: true }
          : t,
      );
    } catch {
      // keeps what was shown
    } finally {
      loading.current = false;
    }
  };

  // The selected chat itself when the list does not hold it.
  const loadSingle = async (jid: string) => {
    try {
      const rows = await apiCall("conv:list", { jid });
      if (current.current === jid) setSingle(Array.isArray(rows) && rows[0]?.jid === jid ? rows[0] : null);
    } catch {
      // keeps what was shown
    }
  };
  const loadFound = async (q: string) => {
    if (!q) return setFound(null);
    try {
      const rows = await apiCall("conv:list", { q });
      if (asked.current === q) setFound({ q, rows: Array.isArray(rows) ? rows : [] });
    } catch {
      // keeps what was shown
    }
  };
  const inList = (jid: string | null) => !!jid && Array.isArray(list) && list.some((c) => c?.jid === jid);
  const reloadAll = async () => {
    await reloadList();
    if (selected && !inList(selected)) await loadSingle(selected);
    if (query) await loadFound(query);
  };

  useEffect(() => {
    if (selected) loadThread(selected);
  }, [selected]);
  useEffect(() => {
    if (selected && Array.isArray(list) && !inList(selected) && single?.jid !== selected) loadSingle(selected);
  }, [selected, list]);
  useEffect(() => {
    loadFound(query);
  }, [query]);

  // To the end when a chat opens or a newer window comes; kept in place when older ones come
  // above what the owner is reading.
  const lastHeight = useRef(0);
  const toEnd = () => end.current?.scrollIntoView({ block: "nearest" });
  useLayoutEffect(() => {
    const el = pane.current;
    if (thread.older && el) el.scrollTop += el.scrollHeight - lastHeight.current;
    else toEnd();
    if (el) lastHeight.current = el.scrollHeight;
  }, [thread]);
  const onThreadScroll = () => {
    const el = pane.current;
    if (!el) return;
    lastHeight.current = el.scrollHeight;
    if (el.scrollTop < 400) loadOlder();
  };

  useEngineEvent((ev, p) => {
    if (ev !== "message" && ev !== "conversation") return;
    reloadAll();
    const jid = p && typeof p === "object" ? (p as { jid?: unknown }).jid : undefined;
    if (selected && jid === selected) loadThread(selected);
  });

  const loaded = Array.isArray(list);
  const convs = loaded ? list : [];
  const searching = search.trim() !== "";
  const rows = useMemo(
    () => (searching ? searchRows(convs, found && found.q === query ? found.rows : null, search) : convs),
    [convs, found, query, search, searching],
  );
  const listed = selected ? convs.find((c) => c?.jid === selected) : undefined;
  const open = listed ?? (single && single.jid === selected ? single : undefined);
  // the open chat from outside the list heads it, so the selection is seen
  const shownRows = open && !listed && !searching ? [open, ...rows] : rows;
  const shown = useGrowingList(shownRows.length, searching ? search : "", { root: listPane });
  const messages = open && thread.jid === selected ? thread.messages : [];

  const act = (action: Action) =>
    run(async () => {
      if (!open) return;
      const [ch, ...args] = actionCall(action, open);
      await apiCall(ch, ...args);
      await reloadAll();
    });

  const send = (e: Event) => {
    e.preventDefault();
    if (!open || busy || !canSend(text)) return;
    const jid = String(open.jid);
    run(async () => {
      await apiCall("conv:send", jid, text);
      setText("");
      await loadThread(jid);
      await reloadAll();
    });
  };

  const first = open ? firstAction(open) : "handover";

  return (
    <div class="conv-page">
      <div class="page-head">
        <div>
          <h1>{t("Konuşmalar")}</h1>
          <div class="sub">{t("Temsilcinin yazışmaları. Telefondan da devam edebilirsiniz.")}</div>
        </div>
      </div>

      <div class="conv-panes">
        <div class="conv-list" id="conv-list" ref={listPane}>
          <div class="conv-search">
            <Icon name="search" />
            <input
              id="conv-search"
              placeholder={t("Ad, numara veya mesajda ara…")}
              value={search}
              onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
            />
          </div>
          {shownRows.slice(0, shown.count).map((c) => {
            const pill = statusPills[c.status];
            return (
              <button
                key={c.jid}
                class={"conv-row" + (c.jid === selected ? " on" : "")}
                data-jid={c.jid}
                onClick={() => setSelected(String(c.jid))}
              >
                <Avatar name={c.name || c.phone} />
                <div class="conv-row-body">
                  <div class="conv-row-top">
                    <b class="conv-name">
                      <bdi>{convTitle(c)}</bdi>
                    </b>
                    <span class="small muted conv-when">{formatWhen(c.last_ts)}</span>
                  </div>
                  <div class="conv-last small muted" dir="auto">
                    {noteText(c.last_text)}
                  </div>
                  <div class="conv-badges">
                    {Number(c.unread) > 0 && <span class="unread">{c.unread}</span>}
                    {pill && <span class={"pill " + pill.tone}>{t(pill.text)}</span>}
                    {c.status === "acik" && c.block ? <span class="pill">{t(String(c.block))}</span> : null}
                  </div>
                </div>
              </button>
            );
          })}
          {shown.more && <div class="list-more" ref={shown.sentinel} />}
          {!loaded && !searching && (
            <div class="muted list-loading" id="conv-loading">
              {t("Yükleniyor…")}
            </div>
          )}
          {(loaded || searching) &&
            shownRows.length === 0 &&
            (search ? (
              <EmptyState icon="search" title={t("Sonuç yok")}>
                {t("Aramanızla eşleşen konuşma bulunamadı.")}
              </EmptyState>
            ) : (
              <EmptyState icon="chat" title={t("Henüz konuşma yok")}>
                {t("Müşteriler WhatsApp'tan yazdıkça konuşmalar burada görünür.")}
              </EmptyState>
            ))}
        </div>

        <div class="conv-thread" id="conv-thread">
          {!open ? (
            <EmptyState icon="chat" title={t("Bir konuşma seçin")}>
              {t("Temsilcinin yazışmasını okuyun, gerekirse devralın ya da elle cevap yazın.")}
            </EmptyState>
          ) : (
            <>
              <div class="thread-top">
                <div class="row">
                  <Avatar name={open.name || open.phone} size={34} />
                  <div>
                    <b class="thread-name">
                      <bdi>{open.name || "—"}</bdi>
                    </b>{" "}
                    {open.is_saved_contact ? <span class="pill">{t("Rehberde")}</span> : null}
                    <div class="small muted thread-phone">{open.phone ? <bdi dir="ltr">{"+" + open.phone}</bdi> : null}</div>
                  </div>
                </div>
                <span class={"pill " + threadState(open, ctx.wa.status).tone + " thread-state"}>{t(threadState(open, ctx.wa.status).text)}</span>
              </div>
              <div class="thread-actions">
                <div class="row">
                  {first === "resume" ? (
                    <button class="btn sm primary" id="conv-resume" disabled={busy} onClick={() => act("resume")}>
                      {t("Temsilciye geri ver")}
                    </button>
                  ) : (
                    <button class="btn sm" id="conv-handover" disabled={busy} onClick={() => act("handover")}>
                      {t("Ben devralıyorum")}
                    </button>
                  )}
                  <button class="btn sm" id="conv-pause3" disabled={busy} onClick={() => act("pause3")}>
                    {t("3 saat sustur")}
                  </button>
                  <button class="btn sm" id="conv-pause-all" disabled={busy} onClick={() => act("pauseAll")}>
                    {t("Süresiz durdur")}
                  </button>
                  <button class="btn sm" id="conv-ai" disabled={busy} onClick={() => act("toggleAi")}>
                    {open.ai_enabled ? t("Bu kişide temsilciyi kapat") : t("Bu kişide temsilciyi aç")}
                  </button>
                </div>
                {error && <div class="err small conv-error">{error}</div>}
              </div>
              <div class="thread-messages" id="conv-messages" ref={pane} onScroll={onThreadScroll}>
                {thread.more && thread.jid === selected && <div class="thread-older" />}
                {messages.map((m) => (
                  <MessageBubble key={m.id} m={m} onMedia={thread.older ? undefined : toEnd} />
                ))}
                <div class="thread-end" ref={end} />
              </div>
              <form class="composer" onSubmit={send}>
                <input
                  id="conv-text"
                  placeholder={t("Elle mesaj yazın (temsilci bu konuşmada susar)")}
                  value={text}
                  onInput={(e) => setText((e.target as HTMLInputElement).value)}
                />
                <button class="btn primary" type="submit" id="conv-send" disabled={busy || !canSend(text)}>
                  <Icon name="send" />
                  {t("Gönder")}
                </button>
              </form>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
