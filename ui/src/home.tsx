import { apiCall } from "./bridge";
import { useEngineEvent } from "./hooks";
import { localeTag, translate as t } from "./i18n";
import type { PageContext } from "./page";
import { Icon, PairingPanel, useLoader, WaStatusPill } from "./widgets";

const modeLabels: Record<string, string> = {
  siparis: "Sipariş alır",
  devir: "Bilgi verir, size devreder",
  kapali: "Satış kapalı",
};

export function modeLabel(mode: unknown): string {
  const key = modeLabels[String(mode)];
  return key ? t(key) : String(mode ?? "");
}

export function greeting(hour: number): string {
  if (hour < 6) return t("İyi geceler");
  if (hour < 12) return t("Günaydın");
  if (hour < 18) return t("İyi günler");
  return t("İyi akşamlar");
}

export function activeProfile(settings: Record<string, any>): Record<string, any> | undefined {
  const ai = settings.ai ?? {};
  const list = Array.isArray(ai.profiles) ? ai.profiles : [];
  return list.find((p: any) => p && p.id === ai.active_profile);
}

// The connections a customer's message may be answered with, in the order they are tried: the
// active one, then (with fallback on) the ones after it in the chain.
export function answeringProfiles(settings: Record<string, any>): Record<string, any>[] {
  const first = activeProfile(settings);
  if (!first) return [];
  const ai = settings.ai ?? {};
  const list: Record<string, any>[] = Array.isArray(ai.profiles) ? ai.profiles.filter((p: any) => p && typeof p === "object") : [];
  const out = [first];
  const chain: unknown[] = Array.isArray(ai.chain) ? ai.chain : [];
  const at = chain.indexOf(first.id);
  if (ai.fallback !== false && at >= 0) {
    for (const id of chain.slice(at + 1)) {
      const p = list.find((x) => x.id === (id === "" ? ai.active_profile : id));
      if (p && !out.includes(p)) out.push(p);
    }
  }
  return out;
}

// A connection whose provider wants a key and has none stored cannot answer.
export function lacksKey(p: Record<string, any>, info?: Record<string, any> | null): boolean {
  const needs = info?.providers?.[String(p.type)]?.needsKey;
  return needs !== false && p.hasKey === false;
}

// The first problem that keeps the agent from answering, or "".
export function problemText(settings: Record<string, any>, waStatus: string, info?: Record<string, any> | null): string {
  if (settings.agent?.enabled !== true) return t("Temsilci kapalı; müşterilere cevap vermiyor.");
  if (waStatus !== "bagli") return t("WhatsApp bağlı değil; mesajlar temsilciye ulaşmıyor.");
  const usable = answeringProfiles(settings);
  if (!usable.length) return t("Yapay zekâ bağlantısı yok; temsilci cevap üretemiyor.");
  if (usable.every((p) => lacksKey(p, info))) return t("Yapay zekâ bağlantısının API anahtarı yok; temsilci cevap üretemiyor.");
  return "";
}

function KpiCard({
  label,
  icon,
  tone,
  value,
  onOpen,
}: {
  label: string;
  icon: string;
  tone: string;
  value: unknown;
  onOpen?: () => void;
}) {
  const body = (
    <>
      <span class={"kpi-tile tone-" + tone}>
        <Icon name={icon} />
      </span>
      <span class="muted">{label}</span>
      <span class="value">{typeof value === "number" ? value.toLocaleString(localeTag()) : "—"}</span>
    </>
  );
  if (!onOpen) return <div class="card kpi">{body}</div>;
  return (
    <button class="card kpi" onClick={onOpen}>
      {body}
      <Icon name="arrow" className="ico go" />
    </button>
  );
}

type Stats = Record<string, number>;

export function HomePage({ ctx }: { ctx: PageContext }) {
  const { settings, wa, go } = ctx;
  const [stats, reloadStats] = useLoader<Stats>(() => apiCall("stats:home"));
  useEngineEvent((ev) => {
    if (ev !== "wa") reloadStats();
  });

  const agent = settings.agent ?? {};
  const agentOn = agent.enabled === true;
  const connected = wa.status === "bagli";
  const profile = activeProfile(settings);
  const problem = problemText(settings, wa.status, ctx.info);
  const mode = modeLabel(agent.mode);
  const apptsOn = settings.appointments?.enabled === true;
  const good = agentOn && !problem;

  const items = [
    {
      title: "WhatsApp'ı bağlayın",
      hint: "Telefondan QR okutun",
      done: connected,
      open: () => document.getElementById("wa-card")?.scrollIntoView({ behavior: "smooth" }),
    },
    {
      title: "Yapay zekâ bağlantısı",
      hint: "Gemini anahtarı ekleyin",
      done: answeringProfiles(settings).some((p) => !lacksKey(p, ctx.info)),
      open: () => go("ai"),
    },
    {
      title: "Ürünleri ekleyin",
      hint: "Katalog, fiyat, görsel",
      done: !!stats && Number(stats.products) > 0,
      open: () => go("catalog"),
    },
  ];
  const doneCount = items.filter((i) => i.done).length;

  const waCard = (
    <div class="card" id="wa-card">
      <div class="row between mb0">
        <h2>{t("WhatsApp")}</h2>
        <WaStatusPill wa={wa} />
      </div>
      <div class="mt">
        <PairingPanel wa={wa} reloadWa={ctx.reloadWa} />
      </div>
      {connected && (
        <p class="small muted mt mb0">
          {t("Telefonunuzdan WhatsApp'ı kullanmaya devam edebilirsiniz. Bilgisayar bağlı cihazlardan biri olur.")}
        </p>
      )}
    </div>
  );

  const workCard = (
    <div class="card" id="work-card">
      <div class="row between">
        <h2 class="mb0">{t("Çalışma şekli")}</h2>
        <button class="btn sm" onClick={() => go("settings")}>
          {t("Değiştir")}
        </button>
      </div>
      <dl class="terms">
        <dt>{t("Ürün satışı")}</dt>
        <dd>{mode}</dd>
        <dt>{t("Randevu")}</dt>
        <dd>{apptsOn ? t("Açık") : t("Kapalı")}</dd>
        <dt>{t("Yapay zekâ")}</dt>
        <dd>
          {profile ? (
            <>
              {profile.name} <span class="small muted">({profile.model})</span>
            </>
          ) : (
            <a
              href="#"
              onClick={(e) => {
                e.preventDefault();
                go("ai");
              }}
            >
              {t("Bağlantı ekleyin")}
            </a>
          )}
        </dd>
        <dt>{t("Elle yazınca")}</dt>
        <dd>{t("{h} saat susar", { h: agent.human_pause_hours })}</dd>
      </dl>
      <div class="hint">
        <Icon name="monitor" />
        <span>{t("Pencereyi kapatsanız da menü çubuğundaki/görev çubuğundaki simgede çalışmaya devam eder.")}</span>
      </div>
    </div>
  );

  const kpi = (label: string, icon: string, tone: string, key: string, target?: string) => (
    <KpiCard
      label={t(label)}
      icon={icon}
      tone={tone}
      value={stats?.[key]}
      onOpen={target ? () => go(target) : undefined}
    />
  );

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <div class="small muted">{greeting(new Date().getHours())} 👋</div>
          <h1>{settings.business?.name || t("Ana Sayfa")}</h1>
        </div>
        <button class="btn" onClick={() => go("test")}>
          <Icon name="flask" />
          {t("Deneme sohbeti")}
        </button>
      </div>

      <div class={"card agent-card" + (good ? "" : " dim")} id="agent-card">
        <span class="agent-tile">
          <Icon name={agentOn ? "bot" : "power"} />
        </span>
        <div class="grow">
          <h2 class="mb0">
            {!agentOn
              ? t("Temsilci kapalı")
              : problem
                ? t("Temsilci açık, ama henüz cevap veremiyor")
                : t("Temsilci çalışıyor")}
          </h2>
          <p class="muted mb0">
            {problem ||
              t("Size yazan müşterilere cevap veriyor.") + " " + t("Ürün satışı") + ": " + mode.toLocaleLowerCase(localeTag())}
          </p>
        </div>
        <button
          class="switch"
          role="switch"
          aria-checked={agentOn ? "true" : "false"}
          onClick={async () => {
            try {
              await apiCall("settings:set", { agent: { enabled: !agentOn } });
              await ctx.reload();
            } catch {
              // the switch keeps its state
            }
          }}
        >
          <span class="knob" />
          {agentOn ? t("Açık") : t("Kapalı")}
        </button>
      </div>

      {doneCount < items.length && (
        <div class="card" id="checklist">
          <div class="row between">
            <h2 class="mb0">{t("Kurulumu tamamlayın")}</h2>
            <span class="muted">
              {doneCount}/{items.length}
            </span>
          </div>
          <div class="progress">
            <div style={{ width: `${(doneCount / items.length) * 100}%` }} />
          </div>
          <div class="grid g2">
            {items.map((i) => (
              <button class={"check-item" + (i.done ? " done" : "")} onClick={i.open}>
                <span class="mark">{i.done && <Icon name="check" className="ico" />}</span>
                <span>
                  <b>{t(i.title)}</b>
                  <br />
                  <span class="small muted">{t(i.hint)}</span>
                </span>
              </button>
            ))}
          </div>
        </div>
      )}

      {!connected && waCard}

      {stats && (
        <div class="grid g4" id="kpis-1">
          {kpi("Bugün yazan kişi", "users", "accent", "convsToday", "conv")}
          {kpi("Temsilci cevabı", "reply", "blue", "repliesToday")}
          {kpi("Bugünkü sipariş", "bag", "amber", "ordersToday", "orders")}
          {kpi("Size devredilen", "hand", "rose", "handoversOpen", "conv")}
        </div>
      )}
      {stats && apptsOn && (
        <div class="grid g4" id="kpis-2">
          {kpi("Bugünkü randevu", "calendar", "accent", "apptsToday", "calendar")}
          {kpi("Yaklaşan randevu", "calendar", "blue", "apptsUpcoming", "calendar")}
          {kpi("Öğrenilen belge", "file", "amber", "documents", "docs")}
          {kpi("Katalogdaki ürün", "box", "rose", "products", "catalog")}
        </div>
      )}

      {connected ? (
        <div class="grid g2">
          {waCard}
          {workCard}
        </div>
      ) : (
        workCard
      )}
    </div>
  );
}
