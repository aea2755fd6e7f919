import type { ComponentChildren, JSX } from "preact";
import { createPortal } from "preact/compat";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { useEngineEvent } from "./hooks";
import { localeTag, translate as t, translateMessage } from "./i18n";

// ---- component functions ----

export function useLoader<T>(
  loader: () => Promise<T>,
  deps: unknown[] = [],
): [T | undefined, () => Promise<void>, (v: T | undefined) => void] {
  const [data, setData] = useState<T | undefined>(undefined);
  const latest = useRef(loader);
  latest.current = loader;
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const reload = useCallback(async () => {
    try {
      const v = await latest.current();
      if (live.current) setData(v);
    } catch {
      // a failing loader keeps what was there
    }
  }, []);
  useEffect(() => {
    reload();
  }, deps);
  return [data, reload, setData];
}

// The busy flag, the error shown (translated), the runner, a setter of the shown error, and the
// error as the engine wrote it, for the checks that look at what kind of error it is.
export function useBusy(): [
  boolean,
  string,
  <T>(action: () => Promise<T>) => Promise<T | undefined>,
  (e: string) => void,
  string,
] {
  const [busy, setBusy] = useState(false);
  const [error, setShown] = useState({ shown: "", raw: "" });
  const setError = useCallback((e: string) => setShown({ shown: e, raw: e }), []);
  const run = useCallback(async <T,>(action: () => Promise<T>) => {
    setBusy(true);
    setShown({ shown: "", raw: "" });
    try {
      return await action();
    } catch (e) {
      // The engine's and the shell's own texts are Turkish; those with a row are shown translated.
      const err = e instanceof Error ? e : new Error(String(e));
      setShown({ shown: translateMessage(err.message), raw: err.message });
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return [busy, error.shown, run, setError, error.raw];
}

// ---- icons ----

const iconSet: Record<string, JSX.Element> = {
  home: <path d="M3 11l9-7 9 7M5 10v10h5v-6h4v6h5V10" />,
  chat: <path d="M4 5h16v11H9l-5 4z" />,
  bag: <path d="M5 8h14l-1 12H6zM9 8V6a3 3 0 0 1 6 0v2" />,
  calendar: <path d="M4 6h16v14H4zM4 10h16M8 3v4M16 3v4" />,
  bell: <path d="M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0" />,
  box: <path d="M3 7l9-4 9 4v10l-9 4-9-4zM3 7l9 4 9-4M12 11v10" />,
  sparkle: <path d="M9 3l1.8 4.2L15 9l-4.2 1.8L9 15l-1.8-4.2L3 9l4.2-1.8zM17 13l1 2.5 2.5 1-2.5 1L17 20l-1-2.5-2.5-1 2.5-1z" />,
  file: <path d="M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6" />,
  flask: <path d="M9 3h6M10 3v6l-5 9a2 2 0 0 0 2 3h10a2 2 0 0 0 2-3l-5-9V3M7.5 14h9" />,
  cpu: <path d="M7 7h10v10H7zM10 10h4v4h-4zM9 3v4M15 3v4M9 17v4M15 17v4M3 9h4M3 15h4M17 9h4M17 15h4" />,
  sliders: <path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0M14 4v4M8 10v4M16 16v4" />,
  chart: <path d="M4 4v16h16M7 15l4-4 3 3 5-6" />,
  shield: <path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6zM8.5 12l2.5 2.5 4.5-4.5" />,
  key: <path d="M14 10a4 4 0 1 0-3.2 3.9L13 16h2v2h2v2h3v-3l-6.1-6.1A4 4 0 0 0 14 10zM8 9h.01" />,
  power: <path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0" />,
  bot: <path d="M5 8h14v11H5zM12 8V4M9 13h.01M15 13h.01M9 16h6M3 12v3M21 12v3" />,
  users: <path d="M9 11a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7zM3 20c0-3.3 2.7-6 6-6s6 2.7 6 6M16 4.5a3.5 3.5 0 0 1 0 6.5M17 14c2.4.6 4 2.9 4 6" />,
  reply: <path d="M10 8L4 13l6 5M4 13h10a6 6 0 0 1 6 6" />,
  hand: <path d="M8 12V5.5a1.5 1.5 0 0 1 3 0V11M11 10V4.5a1.5 1.5 0 0 1 3 0V11M14 10.5V6a1.5 1.5 0 0 1 3 0v8a7 7 0 0 1-7 7c-2.5 0-4-1.2-5.3-3L3 14.5a1.5 1.5 0 0 1 2.4-1.8L8 15" />,
  check: <path d="M5 12.5l4.5 4.5L19 7.5" />,
  arrow: <path d="M5 12h14M13 6l6 6-6 6" />,
  search: <path d="M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM20 20l-4-4" />,
  send: <path d="M4 12l16-8-6 16-3-7zM11 13l9-9" />,
  image: <path d="M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15 9h.01" />,
  mic: <path d="M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM6 11a6 6 0 0 0 12 0M12 17v4M9 21h6" />,
  plus: <path d="M12 5v14M5 12h14" />,
  qr: <path d="M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h2v2h-2zM18 14h2M14 18h2M18 18h2v2M16 16h2v2" />,
  info: <path d="M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 8h.01" />,
  alert: <path d="M12 4l9 16H3zM12 10v4M12 17h.01" />,
  monitor: <path d="M3 5h18v11H3zM9 20h6M12 16v4" />,
  refresh: <path d="M20 11a8 8 0 0 0-14.9-3M4 4v4h4M4 13a8 8 0 0 0 14.9 3M20 20v-4h-4" />,
  x: <path d="M6 6l12 12M18 6L6 18" />,
  inbox: <path d="M4 13l3-8h10l3 8v6H4zM4 13h5l1 2h4l1-2h5" />,
  logo: <path d="M4 5h16v11H9l-5 4zM13 7.5l.9 2.1 2.1.9-2.1.9-.9 2.1-.9-2.1-2.1-.9 2.1-.9z" />,
};

export const iconNames = Object.keys(iconSet);

export function Icon({
  name,
  className = "ico",
  ...rest
}: { name: string; className?: string } & JSX.SVGAttributes<SVGSVGElement>) {
  return (
    <svg
      class={className}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      data-icon={iconSet[name] ? name : "info"}
      {...rest}
    >
      {iconSet[name] ?? iconSet.info}
    </svg>
  );
}

// ---- small widgets ----

export function Notice({
  kind = "info",
  icon,
  children,
}: {
  kind?: "info" | "warn" | "bad";
  icon?: string | false;
  children?: ComponentChildren;
}) {
  const name = icon === false ? null : icon || (kind === "info" ? "info" : "alert");
  return (
    <div class={"notice " + kind}>
      {name && <Icon name={name} />}
      <div>{children}</div>
    </div>
  );
}

export function EmptyState({
  icon = "inbox",
  title,
  children,
  action,
}: {
  icon?: string;
  title?: ComponentChildren;
  children?: ComponentChildren;
  action?: ComponentChildren;
}) {
  return (
    <div class="empty">
      {icon && (
        <div class="tile">
          <Icon name={icon} />
        </div>
      )}
      {title && <b>{title}</b>}
      {children && <p class="mb0">{children}</p>}
      {action && <div class="row">{action}</div>}
    </div>
  );
}

export const avatarColors = ["#0e7a5f", "#2563eb", "#9333ea", "#c2410c", "#be185d", "#0891b2", "#4d7c0f", "#7c3aed"];

export function avatarText(name: string | null | undefined): string {
  const clean = String(name ?? "?").replace(/^\+/, "").trim();
  if (/^[0-9]/.test(clean)) return "#";
  const words = clean.split(/\s+/).filter((w) => /\p{L}/u.test(w)).slice(0, 2);
  const letters = words.map((w) => (w.match(/\p{L}/u) as RegExpMatchArray)[0]).join("");
  return letters ? letters.toLocaleUpperCase(localeTag()) : "?";
}

export function avatarColor(name: string | null | undefined): string {
  const clean = String(name ?? "?").replace(/^\+/, "").trim();
  let h = 0;
  for (const ch of clean) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return avatarColors[h % 8];
}

export function Avatar({ name, size = 38 }: { name?: string | null; size?: number }) {
  return (
    <span
      class="avatar"
      style={{ width: size, height: size, fontSize: size * 0.37, background: avatarColor(name) }}
    >
      {avatarText(name)}
    </span>
  );
}

export function Toggle({
  checked,
  onChange,
  label,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  label?: ComponentChildren;
}) {
  return (
    <label class="toggle">
      <input type="checkbox" checked={checked} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
      {label && <span>{label}</span>}
    </label>
  );
}

export function Field({ label, hint, children }: { label?: ComponentChildren; hint?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <label class="f">
      <span>{label}</span>
      {hint && <span class="h">{hint}</span>}
      {children}
    </label>
  );
}

// Drawn at the end of the body, so no ancestor's scrolling or stacking can cover it.
export function Modal({ onClose, children }: { onClose: () => void; children?: ComponentChildren }) {
  return createPortal(
    <div
      class="modal-bg"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="modal">{children}</div>
    </div>,
    document.body,
  );
}

// ---- pages whose buttons open a file dialog ----

// Adding pictures, importing, exporting and backups pick or save a file through the desktop's
// dialog; an engine started without one (the developer HTTP mode) refuses them all.
export const DIALOG_PAGES = new Set(["orders", "customers", "calendar", "catalog", "docs", "test", "settings"]);

export function lacksDialogs(info: Record<string, any> | null | undefined): boolean {
  return info?.fileDialogs === false;
}

export function NoDialogsNote({ info }: { info: Record<string, any> | null | undefined }) {
  if (!lacksDialogs(info)) return null;
  return (
    <div id="no-dialogs">
      <Notice kind="warn">
        {t("Bu çalışma kipinde dosya penceresi yok: görsel ekleme, dosya içe ve dışa aktarma ve yedekler burada çalışmaz. Bunlar için masaüstü uygulamasını kullanın.")}
      </Notice>
    </div>
  );
}

// ---- WhatsApp status ----

export interface WaStatus {
  status: string;
  me?: { jid?: string; name?: string } | null;
  qr?: string;
  pairCode?: string;
  hasSession?: boolean;
  // Why the connection ended with no retry ("kapali" only): the engine's text form, the login
  // failure's code (402 a ban, 0 a failed CAT refresh) and a ban's end in Unix ms.
  reason?: string;
  reasonCode?: number;
  banUntil?: number;
  pairError?: string; // why the last phone-code request failed (a Turkish sentence)
}

// The reason of waFailure in the owner's language, or "" when there is none.
export function waFailureText(wa: WaStatus): string {
  if (wa.status !== "kapali" || !wa.reason) return "";
  const code = Number(wa.reasonCode) || 0;
  if (code === 402) {
    if (!wa.banUntil) return t("WhatsApp bu hesabı geçici olarak engelledi.");
    const tarih = new Date(wa.banUntil).toLocaleString(localeTag(), { dateStyle: "medium", timeStyle: "short" });
    return t("WhatsApp bu hesabı geçici olarak engelledi; engel {tarih} kalkar.", { tarih });
  }
  if (code === 0) return t("WhatsApp oturum anahtarı yenilenemedi; yeniden bağlanmayı deneyin.");
  return t("WhatsApp bağlantıyı kabul etmedi (kod {n}).", { n: code });
}

export const waStatusTable: Record<string, { tone: string; text: string }> = {
  bagli: { tone: "ok", text: "WhatsApp bağlı" },
  qr: { tone: "warn", text: "QR okutulmayı bekliyor" },
  baglaniyor: { tone: "warn", text: "Bağlanıyor…" },
  yeniden: { tone: "warn", text: "Yeniden bağlanıyor…" },
  kapali: { tone: "", text: "WhatsApp bağlı değil" },
  cikis: { tone: "bad", text: "Oturum telefondan kapatıldı" },
};

export const PAIR_CODE_WAITING = "Telefona kodun girilmesi bekleniyor";

// While a phone pairing code is on show, the linking waits for the code, not for the QR.
export function waStatusInfo(status: string, pairCode?: string): { tone: string; text: string } {
  if (status === "qr" && pairCode) return { tone: "warn", text: t(PAIR_CODE_WAITING) };
  const row = waStatusTable[status];
  return row ? { tone: row.tone, text: t(row.text) } : { tone: "", text: status };
}

const userOf = (jid?: string) => (jid ? jid.split("@")[0] : "");

export function WaStatusPill({ wa }: { wa: WaStatus }) {
  const { tone, text } = waStatusInfo(wa.status, wa.pairCode);
  const me = wa.status === "bagli" && wa.me?.jid ? "+" + userOf(wa.me.jid) : "";
  return (
    <span class={"pill " + tone}>
      <span class={"dot " + tone} />
      <span>
        {text}
        {me && (
          <>
            {" · "}
            <bdi dir="ltr">{me}</bdi>
          </>
        )}
      </span>
    </span>
  );
}

export function PairingPanel({ wa, reloadWa }: { wa: WaStatus; reloadWa: () => void }) {
  const [busy, error, run] = useBusy();
  const [phone, setPhone] = useState("");
  // null: the status's code (it may arrive after the panel); a text: the event's, or "" cleared
  const [code, setCode] = useState<string | null>(null);
  useEngineEvent((ev, p) => {
    if (ev === "wa-pair") setCode(typeof p === "string" ? p : "");
  });

  if (wa.status === "bagli") {
    return (
      <Notice icon="check">
        {t("WhatsApp bağlı")}:{" "}
        <b>
          <bdi dir="ltr">+{userOf(wa.me?.jid)}</bdi>
        </b>
      </Notice>
    );
  }
  const digits = phone.replace(/\D/g, "").length;
  const connecting = wa.status === "baglaniyor" || wa.status === "yeniden";
  const failed = waFailureText(wa);
  const shownCode = code ?? wa.pairCode ?? "";
  return (
    <div class="pairing">
      <div>
        {shownCode && wa.status === "qr" ? (
          <div class="qr-slot" id="pair-code-slot">
            <b class="slot-code" dir="ltr">{shownCode}</b>
            <span>{t(PAIR_CODE_WAITING)}</span>
          </div>
        ) : wa.qr ? (
          <img class="qr" src={wa.qr} alt="QR" />
        ) : (
          <div class="qr-slot">
            <Icon name="qr" />
            {connecting ? (
              <span>{t("Bağlanıyor…")}</span>
            ) : (
              <button
                class="btn primary"
                disabled={busy}
                onClick={() =>
                  run(async () => {
                    await apiCall("wa:start");
                    reloadWa();
                  })
                }
              >
                {wa.hasSession ? t("Yeniden bağlan") : t("QR kodu göster")}
              </button>
            )}
          </div>
        )}
        {failed && !connecting && (
          <p class="err small mt" id="wa-failure" title={wa.reason}>
            {failed}
          </p>
        )}
        {error && <p class="err small mt">{error}</p>}
      </div>
      <div class="pair-steps">
        <b>{t("Telefonunuzda:")}</b>
        <ol>
          <li>{t("WhatsApp'ı açın (aynı numara, Business da olur).")}</li>
          <li>{t("Ayarlar → Bağlı cihazlar → Cihaz bağla'ya dokunun.")}</li>
          <li>{t("Telefonu bu ekrandaki QR koda tutun.")}</li>
        </ol>
        <p class="small muted">
          {t("Telefonunuzdan WhatsApp'ı kullanmaya devam edebilirsiniz. Bilgisayar bağlı cihazlardan biri olur.")}
        </p>
        <details open={wa.pairError ? true : undefined}>
          <summary>{t("QR okutamıyor musunuz? Telefon numarasıyla bağlayın")}</summary>
          <div class="row mt">
            <input
              style={{ width: 200 }}
              placeholder="905xxxxxxxxx"
              value={phone}
              onInput={(e) => setPhone((e.currentTarget as HTMLInputElement).value)}
            />
            <button
              class="btn"
              disabled={busy || digits < 10}
              onClick={() =>
                run(async () => {
                  setCode("");
                  await apiCall("wa:start", phone);
                  reloadWa();
                })
              }
            >
              {t("Kod al")}
            </button>
          </div>
          {wa.pairError && (
            <p class="err small mt" id="pair-error">
              {t(wa.pairError)}
            </p>
          )}
        </details>
        {shownCode && (
          <p class="mt">
            {t('Telefonda: Bağlı cihazlar → Cihaz bağla → "Bunun yerine telefon numarasıyla bağlan" → kodu girin:')}{" "}
            <b class="pair-code">{shownCode}</b>
          </p>
        )}
      </div>
    </div>
  );
}
