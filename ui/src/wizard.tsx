import type { FunctionComponent } from "preact";
import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { translate as t } from "./i18n";
import type { PageContext, Settings } from "./page";
import { RiskNotice } from "./privacy";
import { Field, Icon, Notice, PairingPanel, useBusy } from "./widgets";

// The connection editor's outside, as far as the wizard uses it (a new connection, no rate,
// no cancel); the editor reports each save with the connection's test answer.
export type ConnectionEditor = FunctionComponent<{
  info?: Record<string, any>;
  onSaved: (id: string, answer: { ok?: boolean }) => void;
}>;

export const STEP_NAMES = ["Bilmeniz gerekenler", "İşletmeniz", "Yapay zekâ", "WhatsApp"];

export function hasProfiles(settings: Settings): boolean {
  const list = settings.ai?.profiles;
  return Array.isArray(list) && list.length > 0;
}

export function OnboardingWizard({ ctx, editor: Editor }: { ctx: PageContext; editor?: ConnectionEditor }) {
  const [step, setStep] = useState(0);
  const [read, setRead] = useState(false);
  const [business, setBusiness] = useState<Record<string, any>>(() => ({ ...(ctx.settings.business ?? {}) }));
  const [aiReady, setAiReady] = useState(() => hasProfiles(ctx.settings));
  const [busy, error, run, setError] = useBusy();
  const go = (to: number) => {
    setError("");
    setStep(to);
  };

  const saveBusiness = () =>
    run(async () => {
      await apiCall("settings:set", { business });
      await ctx.reload();
      setStep(2);
    });
  const finish = () =>
    run(async () => {
      await apiCall("settings:set", { onboarded: true });
      await ctx.reload();
    });
  const edit = (patch: Record<string, any>) => setBusiness((b) => ({ ...b, ...patch }));
  const back = (to: number) => (
    <button class="btn" disabled={busy} onClick={() => go(to)}>
      {t("Geri")}
    </button>
  );

  return (
    <div class="wizard">
      <div class="wizard-col">
        <div class="brand wizard-brand">
          <span class="brand-tile">
            <Icon name="logo" />
          </span>
          <span>
            <b>{t("Vexa YZ Asistanı")}</b>
            <small>Riviziv · v{ctx.info.version}</small>
          </span>
        </div>
        <h1>{t("Hoş geldiniz")} 👋</h1>
        <p class="muted">{t("WhatsApp satış temsilcinizi 4 adımda kuralım.")}</p>

        <div class="steps">
          {STEP_NAMES.map((name, i) => (
            <div class={i <= step ? "on" : ""} data-step={i}>
              <span class="bar" />
              <span>
                {i + 1}. {t(name)}
              </span>
            </div>
          ))}
        </div>

        <div class="card" data-current={step}>
          {step === 0 && (
            <>
              <RiskNotice platform={ctx.info.platform} keysInMemory={ctx.info.keysInMemory} />
              <label class="check mt">
                <input
                  type="checkbox"
                  id="read"
                  checked={read}
                  onChange={(e) => setRead((e.currentTarget as HTMLInputElement).checked)}
                />
                <span>{t("Okudum, anladım.")}</span>
              </label>
              <div class="row mt">
                <button class="btn primary" id="next" disabled={!read} onClick={() => go(1)}>
                  {t("Devam")}
                </button>
              </div>
            </>
          )}

          {step === 1 && (
            <>
              <Field label={t("İşletme adı")}>
                <input
                  id="biz-name"
                  placeholder={t("Örnek Mağaza")}
                  value={business.name ?? ""}
                  onInput={(e) => edit({ name: (e.currentTarget as HTMLInputElement).value })}
                />
              </Field>
              <div class="mt">
                <Field
                  label={t("Ne satıyorsunuz? Kısaca anlatın")}
                  hint={t(
                    'Temsilci bunu müşterilere bilgi verirken kullanır. Sonradan "Temsilciyi Eğit" ekranından geliştirebilirsiniz.',
                  )}
                >
                  <textarea
                    id="biz-about"
                    rows={4}
                    placeholder={t(
                      "Ör. Kadın ve erkek spor ayakkabı satıyoruz. Instagram'dan sipariş alıp kargo ile tüm Türkiye'ye gönderiyoruz…",
                    )}
                    value={business.about ?? ""}
                    onInput={(e) => edit({ about: (e.currentTarget as HTMLTextAreaElement).value })}
                  />
                </Field>
              </div>
              <div class="row mt">
                {back(0)}
                <button class="btn primary" id="next" disabled={busy || !business.name} onClick={saveBusiness}>
                  {t("Devam")}
                </button>
              </div>
            </>
          )}

          {step === 2 && (
            <>
              <p>
                {t(
                  "Temsilci cevapları bir yapay zekâ modeliyle üretir. Google Gemini kullanılır: metin, görsel ve sesli mesajı birlikte anlar. Anahtarı Google AI Studio'dan ücretsiz alabilirsiniz.",
                )}
              </p>
              {Editor && (
                <Editor
                  info={ctx.info}
                  onSaved={(_id, answer) => {
                    setAiReady(answer?.ok === true);
                    ctx.reload();
                  }}
                />
              )}
              <div class="row mt">
                {back(1)}
                <button class="btn primary" id="next" disabled={!aiReady} onClick={() => go(3)}>
                  {t("Devam")}
                </button>
                <button class="btn sm ghost" id="later" onClick={() => go(3)}>
                  {t("Sonra yapacağım")}
                </button>
              </div>
            </>
          )}

          {step === 3 && (
            <>
              <PairingPanel wa={ctx.wa} reloadWa={ctx.reloadWa} />
              <div class="row mt">
                {back(2)}
                <button class="btn primary" id="finish" disabled={busy} onClick={finish}>
                  {ctx.wa.status === "bagli" ? t("Bitir") : t("Sonra bağlayacağım")}
                </button>
              </div>
            </>
          )}

          {error && (
            <div class="mt">
              <Notice kind="bad">{error}</Notice>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
