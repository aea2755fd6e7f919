import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { apiCall, EngineGone, onEngineHealth, type DownKind, type EngineDown } from "./bridge";
import { useEngineEvent } from "./hooks";
import { HomePage, problemText } from "./home";
import { setLanguage, translate as t } from "./i18n";
import { NoticesOpener } from "./notices";
import { OrdersPage } from "./orders";
import { CustomersPage } from "./customers";
import { ConvPage } from "./conv";
import { CatalogPage } from "./catalog";
import { TrainPage } from "./train";
import { DocsPage } from "./docs";
import { AiPage } from "./ai";
import { TestChatPage } from "./testchat";
import { UsagePage } from "./usage";
import { CalendarPage } from "./calendar";
import { RemindersPage } from "./reminders";
import { PrivacyPage } from "./privacy";
import { SettingsPage } from "./settings";
import { OnboardingWizard } from "./wizard";
import { ProfileEditor } from "./profile-editor";
import { DIALOG_PAGES, Icon, NoDialogsNote, Notice, waStatusInfo, type WaStatus } from "./widgets";
import { LANG_KEY, PAGE_KEY, storageGet, storageSet, type Page, type PageContext, type Settings } from "./page";

export interface PageRow {
  id: string;
  label: string;
  page: Page;
  icon: string;
  group: string;
}

export const pageTable: PageRow[] = [
  { id: "home", label: "Ana Sayfa", page: HomePage, icon: "home", group: "Takip" },
  { id: "conv", label: "Konuşmalar", page: ConvPage, icon: "chat", group: "Takip" },
  { id: "orders", label: "Siparişler", page: OrdersPage, icon: "bag", group: "Takip" },
  { id: "customers", label: "Müşteriler", page: CustomersPage, icon: "users", group: "Takip" },
  { id: "calendar", label: "Takvim / Randevu", page: CalendarPage, icon: "calendar", group: "Takip" },
  { id: "reminders", label: "Hatırlatmalar", page: RemindersPage, icon: "bell", group: "Takip" },
  { id: "catalog", label: "Ürünler / Katalog", page: CatalogPage, icon: "box", group: "Temsilci" },
  { id: "train", label: "Temsilciyi Eğit", page: TrainPage, icon: "sparkle", group: "Temsilci" },
  { id: "docs", label: "Belgeler", page: DocsPage, icon: "file", group: "Temsilci" },
  { id: "test", label: "Deneme Sohbeti", page: TestChatPage, icon: "flask", group: "Temsilci" },
  { id: "ai", label: "Yapay Zekâ", page: AiPage, icon: "cpu", group: "Sistem" },
  { id: "settings", label: "Ayarlar", page: SettingsPage, icon: "sliders", group: "Sistem" },
  { id: "usage", label: "Kullanım", page: UsagePage, icon: "chart", group: "Sistem" },
  { id: "privacy", label: "Gizlilik ve Riskler", page: PrivacyPage, icon: "shield", group: "Sistem" },
];

function initialPage(): string {
  const id = storageGet("local", PAGE_KEY);
  return pageTable.some((p) => p.id === id) ? (id as string) : "home";
}

const RETRY_MS = [500, 1000, 2000, 4000, 8000];
// Failed start rounds (about 3.5 s of retrying) before the waiting screen says why; a "fatal"
// from the engine says it at once.
export const ROUNDS_BEFORE_REASON = 4;
// While the engine is gone, it is asked again this often until it answers.
const PROBE_MS = [1000, 1000, 2000, 3000, 5000];

// "fatal": the engine could not open; "start": its start calls kept failing with its own
// answer; the others: the engine cannot be reached (bridge.ts).
type FailureKind = "fatal" | "start" | DownKind;
interface Failure {
  reason: string;
  kind: FailureKind;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const inShell = () => typeof window.api?.setLang === "function";

// What the owner can do about it, by the kind of failure and where the page runs.
function adviceFor(kind: FailureKind): string {
  switch (kind) {
    case "token":
      return "Motorun açılışta yazdığı adresi, erişim anahtarıyla birlikte, tarayıcıda açın.";
    case "other":
      return "Bu adreste başka bir program cevap veriyor. Motorun açılışta yazdığı adresi açın.";
    case "unreachable":
    case "restarting":
      return inShell()
        ? "Uygulama motoru kendiliğinden yeniden başlatıyor; sayfa, motor cevap verince kendiliğinden devam eder."
        : "Arka plan motoru kapandı ya da bu adreste değil. Motoru yeniden başlatın; sayfa, motor cevap verince kendiliğinden devam eder.";
    default:
      return inShell()
        ? "Uygulama motoru kendiliğinden yeniden başlatmayı deniyor. Sorun sürerse bilgisayarda boş yer olduğunu ve veri klasörüne yazılabildiğini denetleyin, ardından uygulamayı tepsideki menüden tamamen kapatıp yeniden açın."
        : "Bilgisayarda boş yer olduğunu ve veri klasörüne yazılabildiğini denetleyin, ardından motoru yeniden başlatın.";
  }
}

function headlineFor(kind: FailureKind): string {
  if (kind === "fatal") return "Arka plan motoru açılamadı";
  if (kind === "token") return "Arka plan motoru bu sayfayı tanımadı";
  return "Arka plan motoru cevap vermiyor";
}

function FailureBox({ failure }: { failure: Failure }) {
  return (
    <Notice kind="bad">
      <div class="col" style={{ gap: 6 }} id="engine-failure" data-kind={failure.kind}>
        <b>{t(headlineFor(failure.kind))}</b>
        <code class="reason">
          <bdi>{t(failure.reason)}</bdi>
        </code>
        <span>{t(adviceFor(failure.kind))}</span>
      </div>
    </Notice>
  );
}

// A later report of an unreachable engine does not hide the sharper reason given before it
// (a refused token makes the event stream fail too).
function sharper(cur: Failure | null, next: Failure): Failure {
  if (cur && (cur.kind === "token" || cur.kind === "fatal") && next.kind !== cur.kind) return cur;
  if (cur && cur.kind === next.kind && cur.reason === next.reason) return cur;
  return next;
}

// Until the settings arrive, the page speaks the language it last had (else the system's), so
// that a start that fails is explained in the owner's language.
setLanguage(storageGet("local", LANG_KEY) ?? "auto");

export function AppRoot() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [info, setInfo] = useState<Record<string, any> | null>(null);
  const [wa, setWa] = useState<WaStatus>({ status: "kapali" });
  const [page, setPage] = useState(initialPage);
  const [unread, setUnread] = useState(0);
  const [failure, setFailure] = useState<Failure | null>(null);
  // Once the pages have been shown: the engine has gone since, the pages give way to the reason.
  const [down, setDown] = useState<Failure | null>(null);
  const [generation, setGeneration] = useState(0);
  const lastError = useRef<Failure>({ reason: "", kind: "start" });

  const noteError = (e: unknown) => {
    lastError.current =
      e instanceof EngineGone ? { reason: e.down.reason, kind: e.down.kind } : { reason: messageOf(e), kind: "start" };
  };

  const reload = useCallback(async () => {
    try {
      const doc = await apiCall("settings:get");
      const lang = setLanguage(doc?.locale);
      storageSet("local", LANG_KEY, lang);
      if (window.api.setLang) await window.api.setLang(lang);
      if (doc.ui_lang !== lang) {
        await apiCall("settings:set", { ui_lang: lang });
        doc.ui_lang = lang;
      }
      setSettings(doc);
      return true;
    } catch (e) {
      // the settings stay as they were
      noteError(e);
      return false;
    }
  }, []);

  // Each "wa" event asks for the status anew, and the answers may come back out of order: an
  // answer older than the one shown is dropped, so the page never steps back to a past status.
  const waAsked = useRef(0);
  const waShown = useRef(0);
  const reloadWa = useCallback(async () => {
    const mine = ++waAsked.current;
    try {
      const got = await apiCall("wa:status");
      if (mine < waShown.current) return;
      waShown.current = mine;
      setWa(got);
    } catch {
      // keeps the last status
    }
  }, []);

  const recount = useCallback(async () => {
    try {
      // the count alone: the whole list is the conversations page's to load
      const n = Number(await apiCall("conv:unread"));
      setUnread(Number.isFinite(n) && n > 0 ? n : 0);
    } catch {
      // keeps the last count
    }
  }, []);

  const loadInfo = useCallback(async () => {
    try {
      setInfo(await apiCall("app:info"));
      return true;
    } catch (e) {
      // retried below
      noteError(e);
      return false;
    }
  }, []);

  // Start loads; while settings or info are missing (engine still starting), they are
  // retried with a growing pause and on the engine's "ready", one round at a time.
  const missing = useRef({ settings: true, info: true });
  missing.current = { settings: !settings, info: !info };
  const round = useRef<Promise<unknown> | null>(null);
  const failedRounds = useRef(0);
  const startRound = useCallback((first: boolean) => {
    if (round.current) return round.current;
    const jobs: Promise<boolean>[] = [];
    if (first || missing.current.settings) jobs.push(reload());
    if (first || missing.current.info) jobs.push(loadInfo());
    if (first || missing.current.settings) {
      reloadWa();
      recount();
    }
    round.current = Promise.all(jobs)
      .then((done) => {
        if (done.every(Boolean)) return;
        failedRounds.current++;
        // A refused token or a stranger at the address will not change by waiting.
        const final = lastError.current.kind === "token" || lastError.current.kind === "other";
        if (final || failedRounds.current >= ROUNDS_BEFORE_REASON) setFailure((f) => sharper(f, lastError.current));
      })
      .finally(() => {
        round.current = null;
      });
    return round.current;
  }, []);

  const [started, setStarted] = useState(false);
  useEffect(() => {
    startRound(true).then(() => setStarted(true));
  }, []);

  const ready = !!settings && !!info;
  const shown = useRef(false);
  shown.current = ready;

  // The engine gone under shown pages: the reason at once instead of stale or empty pages.
  useEffect(
    () =>
      onEngineHealth((d: EngineDown | null) => {
        if (!shown.current) return;
        if (d) setDown((cur) => sharper(cur, { reason: d.reason, kind: d.kind }));
        else setDown((cur) => (cur ? { ...cur } : cur)); // the stream is back: ask at once
      }),
    [],
  );
  // Until it answers again; then everything is loaded anew and the page is made afresh.
  useEffect(() => {
    if (!down) return;
    let live = true;
    let attempt = 0;
    let timer: ReturnType<typeof setTimeout>;
    const probe = async () => {
      try {
        const got = await apiCall("app:info");
        if (!live) return;
        const fresh = await reload();
        if (!live || !fresh) throw new Error("settings");
        setInfo(got);
        reloadWa();
        recount();
        setGeneration((g) => g + 1);
        setDown(null);
      } catch {
        if (live) timer = setTimeout(probe, PROBE_MS[Math.min(attempt++, PROBE_MS.length - 1)]);
      }
    };
    timer = setTimeout(probe, 300);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [down]);
  useEffect(() => {
    if (ready || !started) return;
    let attempt = 0;
    let timer: ReturnType<typeof setTimeout>;
    let live = true;
    const next = () => {
      timer = setTimeout(async () => {
        await startRound(false);
        attempt++;
        if (live) next();
      }, RETRY_MS[Math.min(attempt, RETRY_MS.length - 1)]);
    };
    next();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [ready, started]);

  useEngineEvent((ev, p) => {
    if (ev === "wa") reloadWa();
    else if (ev === "wa-qr") setWa((w) => ({ ...w, status: "qr", qr: p as string }));
    else if (ev === "wa-pair") setWa((w) => ({ ...w, pairCode: typeof p === "string" ? p : "" }));
    else if (ev === "conversation" || ev === "message") recount();
    else if (ev === "appointment") reload();
    else if (ev === "ready" && (missing.current.settings || missing.current.info)) startRound(false);
    else if (ev === "ready" && down) setDown((cur) => (cur ? { ...cur } : cur));
    else if (ev === "fatal") {
      const f: Failure = { reason: typeof p === "string" ? p : JSON.stringify(p), kind: "fatal" };
      if (shown.current) setDown(f);
      else setFailure(f);
    }
  });

  const reloadSettings = useCallback(async () => {
    await reload();
  }, []);

  const go = useCallback((id: string) => {
    setPage(id);
    storageSet("local", PAGE_KEY, id);
  }, []);

  if (!settings || !info || down) {
    return (
      <div class="waiting" role="status">
        <div class="col" style={{ gap: 12, maxWidth: 560 }}>
          <div>{down ? t("Arka plan motoru bekleniyor…") : t("Yükleniyor…")}</div>
          {(down || failure) && <FailureBox failure={(down || failure) as Failure} />}
        </div>
      </div>
    );
  }

  const ctx: PageContext = { settings, reload: reloadSettings, info, wa, reloadWa, go };
  if (settings.onboarded !== true) return <OnboardingWizard ctx={ctx} editor={ProfileEditor} />;

  const row = pageTable.find((p) => p.id === page) ?? pageTable[0];
  const Current = row.page;
  const status = waStatusInfo(wa.status, wa.pairCode);
  const agentOn = settings.agent?.enabled === true;
  const agentProblem = problemText(settings, wa.status, info);
  let lastGroup = "";

  return (
    <div class="app">
      <aside class="side">
        <div class="brand">
          <span class="brand-tile">
            <Icon name="logo" />
          </span>
          <span>
            <b>{t("Vexa YZ Asistanı")}</b>
            <small>Riviziv · v{info.version}</small>
          </span>
        </div>
        <div class="status-box">
          <button class="line" onClick={() => go("home")}>
            <span class={"dot " + status.tone} />
            <span>{status.text}</span>
          </button>
          <div class="line" id="side-agent" title={agentProblem || undefined}>
            <span class={"dot " + (agentOn ? (agentProblem ? "warn" : "ok") : "")} />
            <span>{!agentOn ? t("Temsilci kapalı") : agentProblem ? t("Temsilci açık, ama henüz cevap veremiyor") : t("Temsilci açık")}</span>
          </div>
        </div>
        <nav class="nav">
          {pageTable.map((p) => {
            const heading = p.group !== lastGroup ? <div class="nav-group">{t(p.group)}</div> : null;
            lastGroup = p.group;
            const on = p.id === row.id;
            return (
              <>
                {heading}
                <button
                  class={on ? "on" : ""}
                  aria-current={on ? "page" : undefined}
                  data-page={p.id}
                  onClick={() => go(p.id)}
                >
                  <Icon name={p.icon} />
                  <span>{t(p.label)}</span>
                  {p.id === "conv" && unread > 0 && <span class="badge">{unread}</span>}
                </button>
              </>
            );
          })}
        </nav>
        <div class="side-foot">
          <div class="row">
            <Icon name="monitor" />
            <span>{t("Bilgisayar kapalıyken veya uykudayken temsilci cevap veremez.")}</span>
          </div>
          <NoticesOpener />
        </div>
      </aside>
      <main class="main">
        <div class="page" key={row.id + ":" + generation}>
          {DIALOG_PAGES.has(row.id) && <NoDialogsNote info={info} />}
          <Current ctx={ctx} />
        </div>
      </main>
    </div>
  );
}
