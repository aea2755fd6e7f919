import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { useEngineEvent } from "./hooks";
import { lacksKey } from "./home";
import { localeTag, translate as t, translateMessage } from "./i18n";
import type { PageContext } from "./page";
import { secondsText } from "./aiformat";
import { ProfileEditor, type Rec } from "./profile-editor";
import { Field, Modal, Toggle, useBusy, useLoader } from "./widgets";

export interface ChainStatus {
  resting?: Record<string, number>;
  on_backup?: boolean;
}

const profilesOf = (settings: Rec): Rec[] => (Array.isArray(settings?.ai?.profiles) ? settings.ai.profiles.filter((p: any) => p && typeof p === "object") : []);

// The chain as shown: its ids that name an existing connection, in order, each once.
export function chainView(settings: Rec): string[] {
  const ids = new Set(profilesOf(settings).map((p) => String(p.id)));
  const chain = Array.isArray(settings?.ai?.chain) ? settings.ai.chain.map(String) : [];
  return chain.filter((id: string, i: number) => ids.has(id) && chain.indexOf(id) === i);
}

export function outsideList(settings: Rec): Rec[] {
  const inChain = new Set(chainView(settings));
  return profilesOf(settings).filter((p) => !inChain.has(String(p.id)));
}

// The connection answering now: the first that neither rests nor lacks its key.
export function inUse(
  view: string[],
  resting: Record<string, number> | undefined,
  keyless: (id: string) => boolean = () => false,
): string | undefined {
  return view.find((id) => !(resting && id in resting) && !keyless(id));
}

// What a connection's last test showed, as the row's line.
export function testLine(answer: { ok?: boolean; ms?: unknown; error?: unknown }): string {
  return answer.ok ? "✅ " + secondsText(answer.ms as number) : "❌ " + translateMessage(String(answer.error ?? ""));
}

// A whole new order: the row at i swapped with its neighbour (dir -1 up, +1 down).
export function moved(view: string[], i: number, dir: -1 | 1): string[] {
  const j = i + dir;
  if (i < 0 || j < 0 || i >= view.length || j >= view.length) return view.slice();
  const next = view.slice();
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}

export function tierBadge(tier: unknown): { tone: string; text: string } {
  if (tier === "ucretsiz") return { tone: "warn", text: "Ücretsiz" };
  if (tier === "ucretli") return { tone: "ok", text: "Ücretli" };
  return { tone: "", text: "Katman belirtilmemiş" };
}

export function restUntil(ms: number): string {
  return new Date(ms).toLocaleTimeString(localeTag(), { hour: "2-digit", minute: "2-digit" });
}

export function AiPage({ ctx }: { ctx: PageContext }) {
  const ai = ctx.settings.ai ?? {};
  const [status, reloadStatus] = useLoader<ChainStatus>(() => apiCall("ai:chainStatus"));
  useLoader(() => apiCall("whisper:status"));
  const [editing, setEditing] = useState<Rec | null>(null);
  const [rate, setRate] = useState(ai.usd_try ? String(ai.usd_try) : "");
  const [tests, setTests] = useState<Record<string, string>>({});
  const [busy, error, run] = useBusy();
  useEngineEvent((ev) => {
    if (ev === "ai-status") reloadStatus();
  });

  const profiles = profilesOf(ctx.settings);
  const byId = new Map(profiles.map((p) => [String(p.id), p]));
  const view = chainView(ctx.settings);
  const outside = outsideList(ctx.settings);
  const fallback = ai.fallback !== false;
  const resting = status?.resting ?? {};
  const keyless = (id: string) => {
    const p = byId.get(id);
    return !!p && lacksKey(p, ctx.info);
  };
  const current = inUse(view, resting, keyless);

  const setChain = (chain: string[]) =>
    run(async () => {
      await apiCall("settings:set", { ai: { chain } });
      await ctx.reload();
      await reloadStatus();
    });
  const setFallback = (on: boolean) =>
    run(async () => {
      await apiCall("settings:set", { ai: { fallback: on } });
      await ctx.reload();
    });
  const saveRate = () =>
    run(async () => {
      const n = Number(rate);
      await apiCall("settings:set", { ai: { usd_try: rate.trim() && Number.isFinite(n) ? n : 0 } });
      await ctx.reload();
    });
  const test = (id: string) =>
    run(async () => {
      setTests((m) => ({ ...m, [id]: "…" }));
      let text: string;
      try {
        const answer = await apiCall("ai:test", id);
        text = testLine({ ok: true, ms: answer?.ms });
      } catch (e) {
        text = testLine({ ok: false, error: e instanceof Error ? e.message : String(e) });
      }
      setTests((m) => ({ ...m, [id]: text }));
    });
  const remove = (id: string) =>
    run(async () => {
      if (!(await window.api.confirm(t("Bu bağlantı silinsin mi?")))) return;
      await apiCall("ai:deleteProfile", id);
      await ctx.reload();
    });

  const label = (p: Rec) => {
    const badge = tierBadge(p.tier);
    const id = String(p.id);
    return (
      <div class="conn-label">
        <div class="row">
          <b>{p.name}</b>
          <span class={"pill " + badge.tone}>{t(badge.text)}</span>
          <code>{p.model}</code>
        </div>
        {tests[id] && <div class="small test-text">{tests[id]}</div>}
      </div>
    );
  };
  const actions = (p: Rec) => (
    <>
      <button class="btn sm" data-act="test" disabled={busy} onClick={() => test(String(p.id))}>
        {t("Test et")}
      </button>
      <button class="btn sm" data-act="edit" onClick={() => setEditing(p)}>
        {t("Düzenle")}
      </button>
      <button class="btn sm danger" data-act="delete" disabled={busy} onClick={() => remove(String(p.id))}>
        {t("Sil")}
      </button>
    </>
  );

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Yapay Zekâ")}</h1>
          <div class="sub">{t("Temsilcinin hangi Gemini anahtarlarıyla, hangi sırayla çalışacağını belirleyin.")}</div>
        </div>
        <button class="btn primary" id="ai-add" onClick={() => setEditing({})}>
          + {t("Bağlantı ekle")}
        </button>
      </div>

      <div class="card" id="ai-chain">
        <div class="row between">
          <h2 class="mb0">{t("Kullanım sırası")}</h2>
          <span id="ai-fallback">
            <Toggle checked={fallback} onChange={setFallback} label={t("Sorun olursa sıradakiyle devam et")} />
          </span>
        </div>
        <p class="muted small" id="ai-explain">
          {fallback
            ? t(
                "Temsilci 1. bağlantıyla çalışır. Kotası dolarsa, anahtar geçersizse veya Google cevap vermezse aynı mesaj hemen sıradakiyle cevaplanır; müşteri fark etmez ve size bir kez bildirim gelir. Sorunlu bağlantı bir süre dinlenir (kota: 2 dk – 1 saat, anahtar hatası: 30 dk), sonra yeniden 1. sıradan başlanır.",
              )
            : t("Yalnız 1. bağlantı kullanılır; çalışmazsa müşteri cevap alamaz.")}
        </p>
        {view.length === 0 && <p class="muted">{t("Sırada bağlantı yok. Aşağıdan bir bağlantıyı sıraya ekleyin.")}</p>}
        {view.map((id, i) => {
          const p = byId.get(id) as Rec;
          const until = resting[id];
          return (
            <div class="chain-row" data-id={id}>
              <span class="chain-pos">{i + 1}</span>
              <div class="chain-body">
                {label(p)}
                <div class="row badges">
                  {i === 0 && <span class="pill">{t("Ana bağlantı")}</span>}
                  {i > 0 && fallback && <span class="pill">{t("Yedek")}</span>}
                  {until !== undefined ? (
                    <span class="pill bad">{t("Hata verdi, {s} saatine kadar dinleniyor", { s: restUntil(until) })}</span>
                  ) : keyless(id) ? (
                    <span class="pill bad">{t("API anahtarı yok")}</span>
                  ) : (
                    id === current && <span class="pill ok">{t("Şu an kullanılıyor")}</span>
                  )}
                </div>
              </div>
              <div class="row chain-acts">
                <button class="btn sm" data-act="up" title={t("Yukarı taşı")} disabled={busy || i === 0} onClick={() => setChain(moved(view, i, -1))}>
                  ↑
                </button>
                <button class="btn sm" data-act="down" title={t("Aşağı taşı")} disabled={busy || i === view.length - 1} onClick={() => setChain(moved(view, i, 1))}>
                  ↓
                </button>
                <button class="btn sm" data-act="out" disabled={busy} onClick={() => setChain(view.filter((x) => x !== id))}>
                  {t("Sıradan çıkar")}
                </button>
                {actions(p)}
              </div>
            </div>
          );
        })}
        {outside.length > 0 && (
          <div id="ai-outside">
            <h3 class="mt">
              {t("Sırada olmayan bağlantılar")} <span class="muted small">{t("(temsilci kullanmaz; Deneme Sohbeti'nde denenebilir)")}</span>
            </h3>
            {outside.map((p) => (
              <div class="chain-row" data-id={String(p.id)}>
                <div class="chain-body">{label(p)}</div>
                <div class="row chain-acts">
                  <button class="btn sm primary" data-act="in" disabled={busy} onClick={() => setChain([...view, String(p.id)])}>
                    {t("Sıraya ekle")}
                  </button>
                  {actions(p)}
                </div>
              </div>
            ))}
          </div>
        )}
        {profiles.length === 0 && <p class="muted">{t("Henüz bağlantı yok.")}</p>}
        <p class="muted small mt mb0">
          {t(
            "Örnek sıralar: Ücretsiz → Ücretli (maliyet düşük, kota dolunca ücretliye geçer) · Ücretli 1 → Ücretli 2 (farklı hesaplar, kesinti olursa diğeri). Aynı Google projesinden alınan anahtarlar aynı kotayı paylaşır; yedek anahtarı başka bir projeden alın.",
          )}
        </p>
        {error && (
          <p class="err mt mb0" id="ai-error">
            {error}
          </p>
        )}
      </div>

      <div class="card" id="ai-rate">
        <h2>{t("TL tahmini")}</h2>
        <Field label={t("1 USD kaç TL? (kendiniz girin)")}>
          <span class="row">
            <input type="number" step="0.01" style={{ width: 160 }} value={rate} onInput={(e) => setRate((e.currentTarget as HTMLInputElement).value)} />
            <button class="btn" disabled={busy} onClick={saveRate}>
              {t("Kaydet")}
            </button>
          </span>
        </Field>
        <p class="muted small mt mb0">{t("Kullanım ekranındaki TL tutarı bu kurla hesaplanır; gerçek fatura sağlayıcınızdan gelir.")}</p>
      </div>

      {editing && (
        <Modal onClose={() => setEditing(null)}>
          <h2>{editing.id ? t("Bağlantıyı düzenle") : t("Yeni bağlantı")}</h2>
          <ProfileEditor
            info={ctx.info}
            initial={editing.id ? editing : null}
            usdTry={Number(ai.usd_try) || null}
            onSaved={(id, answer) => {
              setEditing((e) => (e ? { ...e, id } : e));
              // the editor has just tested the saved connection: an older test line is stale
              setTests((m) => ({ ...m, [id]: testLine(answer) }));
              ctx.reload();
            }}
            onCancel={() => setEditing(null)}
          />
        </Modal>
      )}
    </div>
  );
}
