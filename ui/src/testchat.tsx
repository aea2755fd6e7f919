import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { apiCall, mediaUrl } from "./bridge";
import { translate as t } from "./i18n";
import type { PageContext } from "./page";
import { numberText, secondsText } from "./aiformat";
import { EmptyState, Icon, Notice } from "./widgets";

export type Entry =
  | { kind: "me"; text: string; image: string | null; audio: string | null }
  | { kind: "wait" }
  | { kind: "bot"; event: Record<string, any> }
  | { kind: "meta"; text: string }
  | { kind: "err"; text: string };

export const sampleTexts = [
  "Merhaba, fiyat alabilir miyim?",
  "Hangi ürünleriniz var?",
  "Kargo kaç günde gelir?",
  "Kapıda ödeme var mı?",
  "Yarın için randevu alabilir miyim?",
];

type Profile = Record<string, any>;

export const newSandbox = (now: number = Date.now()) => "s" + now;

export function fileName(path: string): string {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1];
}

export function initialPanes(settings: Record<string, any>): string[] {
  const list: Profile[] = Array.isArray(settings?.ai?.profiles) ? settings.ai.profiles : [];
  if (list.length === 0) return [];
  const active = settings.ai?.active_profile;
  return [active ? String(active) : String(list[0].id)];
}

// The meta line under an answer: seconds, tokens and the tools used.
export function metaText(answer: Record<string, any>): string {
  const u = answer?.usage ?? {};
  const tokens = (Number(u.input) || 0) + (Number(u.output) || 0);
  const tools: string[] = Array.isArray(answer?.tools) ? answer.tools.map(String) : [];
  return secondsText(answer?.ms) + " · " + numberText(tokens) + " token" + (tools.length ? " · " + tools.join(", ") : "");
}

// A pane's items once its turn has answered: the waiting mark goes, the events and the meta line come.
export function withAnswer(items: Entry[], answer: Record<string, any>): Entry[] {
  const events: Record<string, any>[] = Array.isArray(answer?.events) ? answer.events : [];
  return [...items.filter((e) => e.kind !== "wait"), ...events.map((event): Entry => ({ kind: "bot", event })), { kind: "meta", text: metaText(answer) }];
}

export function withError(items: Entry[], message: string): Entry[] {
  return [...items.filter((e) => e.kind !== "wait"), { kind: "err", text: message }];
}

const connText = (p: Profile) => `${p.name} (${p.model})`;

function Bubble({ e }: { e: Entry }) {
  switch (e.kind) {
    case "me":
      return (
        <div class="tc-msg in">
          {e.image && <div>🖼 {fileName(e.image)}</div>}
          {e.audio && <>🎤 {t("Sesli mesaj")} </>}
          {e.text}
        </div>
      );
    case "wait":
      return (
        <div class="tc-msg out tc-typing" aria-label={t("yazıyor…")}>
          <span />
          <span />
          <span />
        </div>
      );
    case "meta":
      return <div class="tc-meta small muted">{e.text}</div>;
    case "err":
      return <div class="tc-msg sys">⚠️ {e.text}</div>;
    case "bot": {
      const ev = e.event;
      if (ev.type === "text") return <div class="tc-msg out">{String(ev.text ?? "")}</div>;
      if (ev.type === "image")
        return (
          <div class="tc-msg out">
            <img class="tc-img" src={mediaUrl(String(ev.file ?? ""))} alt="" />
            {ev.text && <div>{String(ev.text)}</div>}
          </div>
        );
      if (ev.type === "handover")
        return (
          <div class="tc-msg sys">
            🙋 {t("İnsana devredildi")}: {String(ev.text ?? "")}
          </div>
        );
      if (ev.type === "order")
        return (
          <div class="tc-msg sys">
            🛒 {t("Sipariş kaydedilecekti")}:<pre>{JSON.stringify(ev.order, null, 1)}</pre>
          </div>
        );
      return null;
    }
  }
}

function TestChatPane({
  profile,
  items,
  first,
  onClose,
  onSample,
}: {
  profile: Profile | undefined;
  items: Entry[];
  first: boolean;
  onClose?: () => void;
  onSample: (text: string) => void;
}) {
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [items]);
  return (
    <div class="tc-pane card">
      <div class="tc-head row between">
        <div>
          <b>{profile?.name ?? ""}</b> <span class="small muted">{profile?.model ?? ""}</span>
        </div>
        {onClose && (
          <button class="btn sm ghost tc-close" aria-label={t("Kapat")} onClick={onClose}>
            <Icon name="x" />
          </button>
        )}
      </div>
      <div class="tc-list" ref={list}>
        {items.length === 0 ? (
          <EmptyState icon="flask" title={t("Müşteri gibi yazın")}>
            {t("Temsilci nasıl cevap veriyor görün. Bir örnekle başlayın:")}
            {first && (
              <span class="tc-chips row">
                {sampleTexts.map((s) => (
                  <button type="button" class="btn sm tc-chip" onClick={() => onSample(t(s))}>
                    {t(s)}
                  </button>
                ))}
              </span>
            )}
          </EmptyState>
        ) : (
          items.map((e) => <Bubble e={e} />)
        )}
      </div>
    </div>
  );
}

export function TestChatPage({ ctx }: { ctx: PageContext }) {
  const profiles: Profile[] = Array.isArray(ctx.settings.ai?.profiles) ? ctx.settings.ai.profiles.filter((p: any) => p && typeof p === "object") : [];
  const [panes, setPanes] = useState<string[]>(() => initialPanes(ctx.settings));
  const [sandbox, setSandbox] = useState(() => newSandbox());
  const [items, setItems] = useState<Record<string, Entry[]>>({});
  const [text, setText] = useState("");
  const [image, setImage] = useState<string | null>(null);
  const [audio, setAudio] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  // a failed pick or reset, shown under the composer like the engine's other errors
  const [failed, setFailed] = useState("");
  const box: RefObject<HTMLInputElement> = useRef<HTMLInputElement>(null);

  if (profiles.length === 0) {
    return (
      <div class="col" style={{ gap: 14 }}>
        <div class="page-head">
          <h1>{t("Deneme Sohbeti")}</h1>
        </div>
        <Notice kind="warn">{t("Önce Yapay Zekâ ekranından bir bağlantı ekleyin.")}</Notice>
      </div>
    );
  }

  const byId = (id: string) => profiles.find((p) => String(p.id) === id);
  const update = (id: string, f: (list: Entry[]) => Entry[]) => setItems((all) => ({ ...all, [id]: f(all[id] ?? []) }));

  const attempt = async (action: () => Promise<void>) => {
    setFailed("");
    try {
      await action();
    } catch (err) {
      setFailed(err instanceof Error ? err.message : String(err));
    }
  };
  const reset = () =>
    attempt(async () => {
      await apiCall("test:reset", sandbox);
      setSandbox(newSandbox());
      setItems({});
    });
  // a failed dialog leaves the earlier pick as it was
  const pick = (kind: "image" | "audio") =>
    attempt(async () => {
      const path = await apiCall("dialog:pickFile", kind);
      const value = typeof path === "string" && path ? path : null;
      if (kind === "image") setImage(value);
      else setAudio(value);
    });
  const send = async (e: Event) => {
    e.preventDefault();
    if (!text.trim() && !image && !audio) return;
    setSending(true);
    const me: Entry = { kind: "me", text, image, audio };
    const targets = [...new Set(panes)];
    for (const id of targets) update(id, (l) => [...l, me, { kind: "wait" }]);
    setText("");
    setImage(null);
    setAudio(null);
    await Promise.all(
      targets.map(async (id) => {
        try {
          const answer = await apiCall("test:send", sandbox, id, text, image, audio);
          update(id, (l) => withAnswer(l, answer));
        } catch (err) {
          update(id, (l) => withError(l, err instanceof Error ? err.message : String(err)));
        }
      }),
    );
    setSending(false);
  };

  const unshown = profiles.filter((p) => !panes.includes(String(p.id)));
  const canSend = !sending && (!!text.trim() || !!image || !!audio);

  return (
    <div class="col tc-page" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Deneme Sohbeti")}</h1>
          <div class="sub">{t("Müşteri gibi yazın; temsilcinin cevabını görün. WhatsApp'a hiçbir şey gönderilmez, sipariş kaydedilmez.")}</div>
        </div>
        <div class="row">
          {panes.length === 1 && profiles.length > 1 && (
            <select
              id="tc-compare"
              style={{ width: 230 }}
              value=""
              onChange={(e) => {
                const el = e.currentTarget as HTMLSelectElement;
                const id = el.value;
                el.value = "";
                if (id) setPanes((p) => [...p, id]);
              }}
            >
              <option value="">+ {t("Yan yana karşılaştır…")}</option>
              {unshown.map((p) => (
                <option value={String(p.id)}>{connText(p)}</option>
              ))}
            </select>
          )}
          <button class="btn" id="tc-reset" onClick={reset}>
            <Icon name="refresh" />
            {t("Yeni sohbet")}
          </button>
        </div>
      </div>

      <div class="row" id="tc-choices">
        {panes.map((id, i) => (
          <select
            class="tc-choice"
            value={id}
            onChange={(e) => {
              const v = (e.currentTarget as HTMLSelectElement).value;
              setPanes((p) => p.map((x, j) => (j === i ? v : x)));
            }}
          >
            {profiles.map((p) => (
              // the other pane's connection is listed but not taken twice
              <option value={String(p.id)} disabled={String(p.id) !== id && panes.includes(String(p.id))}>
                {connText(p)}
              </option>
            ))}
          </select>
        ))}
      </div>

      <div class="tc-panes" style={{ gridTemplateColumns: `repeat(${Math.max(panes.length, 1)}, minmax(0, 1fr))` }}>
        {panes.map((id, i) => (
          <TestChatPane
            key={i + ":" + id}
            profile={byId(id)}
            items={items[id] ?? []}
            first={i === 0}
            onClose={panes.length === 2 ? () => setPanes((p) => p.filter((_, j) => j !== i)) : undefined}
            onSample={(s) => {
              setText(s);
              box.current?.focus();
            }}
          />
        ))}
      </div>

      <form class="tc-composer card row" onSubmit={send}>
        <input
          ref={box}
          id="tc-text"
          placeholder={t("Örn: Merhaba, bu ürünün fiyatı nedir?")}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        />
        <button type="button" id="tc-image" class={"btn" + (image ? "" : " ghost")} title={t("Görsel ekle")} onClick={() => pick("image")}>
          <Icon name={image ? "check" : "image"} />
          {t("Görsel")}
        </button>
        <button type="button" id="tc-audio" class={"btn" + (audio ? "" : " ghost")} title={t("Sesli mesaj ekle")} onClick={() => pick("audio")}>
          <Icon name={audio ? "check" : "mic"} />
          {t("Ses")}
        </button>
        <button type="submit" id="tc-send" class="btn primary" disabled={!canSend}>
          <Icon name="send" />
          {t("Gönder")}
        </button>
      </form>
      {failed && (
        <Notice kind="bad">
          <span id="tc-error">{failed}</span>
        </Notice>
      )}
    </div>
  );
}
