import { useMemo, useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { useEngineEvent } from "./hooks";
import { foldForSearch, formatWhen, translate as t } from "./i18n";
import { OPEN_CONV_KEY, storageSet, type PageContext } from "./page";
import { SEARCH_PAUSE_MS, useDebounced, useGrowingList } from "./scale";
import { Avatar, EmptyState, Notice, useBusy, useLoader } from "./widgets";

// Folded the same way whatever the interface language is.
export function customerMatches(c: Record<string, any>, search: string): boolean {
  const q = foldForSearch(search.trim());
  if (!q) return true;
  return customerHay(c).includes(q);
}

// Folded once per customer record, not once per record and keystroke.
const folded = new WeakMap<object, string>();
function customerHay(c: Record<string, any>): string {
  if (!c || typeof c !== "object") return "";
  let hay = folded.get(c);
  if (hay === undefined) {
    hay = foldForSearch(`${c?.name ?? ""} ${c?.phone ?? ""} ${c?.address ?? ""}`);
    folded.set(c, hay);
  }
  return hay;
}

const count = (n: unknown) => (Number(n) ? String(n) : "—");

export function customerCount(n: number): string {
  return t(n === 1 ? "1 müşteri" : "{n} müşteri", { n });
}

export function CustomersPage({ ctx }: { ctx: PageContext }) {
  const [list, reload] = useLoader<Record<string, any>[]>(() => apiCall("customers:list"));
  const [search, setSearch] = useState("");
  const [saved, setSaved] = useState("");
  const [busy, error, run] = useBusy();
  useEngineEvent((ev) => {
    if (ev === "conversation" || ev === "order" || ev === "appointment") reload();
  });

  const loaded = Array.isArray(list);
  const query = useDebounced(search, SEARCH_PAUSE_MS);
  const rows = useMemo(() => (Array.isArray(list) ? list.filter((c) => customerMatches(c, query)) : []), [list, query]);
  const shown = useGrowingList(rows.length, query);

  const exportAll = () =>
    run(async () => {
      const path = await apiCall("customers:export");
      if (typeof path === "string" && path) setSaved(path);
    });
  const openConv = (jid: string) => {
    storageSet("session", OPEN_CONV_KEY, jid);
    ctx.go("conv");
  };

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Müşteriler")}</h1>
          <div class="sub">
            {t("WhatsApp'tan yazışılan herkes. Ad, rehberdeki kayıttan ya da müşterinin WhatsApp profil adından alınır.")}
          </div>
        </div>
        <div class="row">
          <input
            id="customer-search"
            style={{ width: 240 }}
            placeholder={t("Ad, numara veya adreste ara…")}
            value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
          />
          <button class="btn primary" id="customer-export" disabled={busy || !loaded || list.length === 0} onClick={exportAll}>
            {t("Excel'e aktar")}
          </button>
        </div>
      </div>

      {saved && (
        <Notice kind="info" icon="check">
          {t("Kaydedildi")}: <bdi dir="ltr">{saved}</bdi>
        </Notice>
      )}
      {error && <Notice kind="bad">{error}</Notice>}
      {loaded && <div class="small muted" id="customer-count">{customerCount(rows.length)}</div>}

      <div class="card">
        <table id="customers">
          <thead>
            <tr>
              <th>{t("Müşteri")}</th>
              <th>{t("İlk mesaj")}</th>
              <th>{t("Son mesaj")}</th>
              <th>{t("Mesaj")}</th>
              <th>{t("Sipariş")}</th>
              <th>{t("Randevu")}</th>
              <th>{t("Son adres")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.slice(0, shown.count).map((c) => (
              <tr key={c.jid} class="clickable" title={t("Konuşmayı aç")} onClick={() => openConv(String(c.jid))}>
                <td style={{ whiteSpace: "nowrap" }}>
                  <div class="row">
                    <Avatar name={c.name || c.phone} size={30} />
                    <div>
                      <b>
                        <bdi class="cu-name">{c.name || "—"}</bdi>
                      </b>{" "}
                      {c.is_saved_contact ? <span class="pill">{t("Rehberde")}</span> : null}
                      <div class="small muted">{c.phone ? <bdi dir="ltr" class="cu-phone">{"+" + c.phone}</bdi> : ""}</div>
                    </div>
                  </div>
                </td>
                <td class="small" style={{ whiteSpace: "nowrap" }}>
                  <bdi>{formatWhen(c.first_ts)}</bdi>
                </td>
                <td class="small" style={{ whiteSpace: "nowrap" }}>
                  <bdi>{formatWhen(c.last_ts)}</bdi>
                </td>
                <td>{String(c.msg_count ?? 0)}</td>
                <td>{count(c.order_count)}</td>
                <td>{count(c.appt_count)}</td>
                <td class="small" style={{ maxWidth: 260 }}>
                  <bdi>{c.address}</bdi>
                </td>
              </tr>
            ))}
            {shown.more && (
              <tr class="list-more" ref={shown.sentinel}>
                <td colSpan={7} />
              </tr>
            )}
            {loaded && rows.length === 0 && (
              <tr>
                <td colSpan={7}>
                  {query.trim() ? (
                    <EmptyState icon="search" title={t("Sonuç yok")}>
                      {t("Aramanızla eşleşen müşteri bulunamadı.")}
                    </EmptyState>
                  ) : (
                    <EmptyState icon="users" title={t("Henüz müşteri yok")}>
                      {t("WhatsApp'tan ilk mesaj gelince müşteri burada listelenir.")}
                    </EmptyState>
                  )}
                </td>
              </tr>
            )}
          </tbody>
        </table>
        {!loaded && (
          <div class="muted list-loading" id="customers-loading">
            {t("Yükleniyor…")}
          </div>
        )}
      </div>
    </div>
  );
}
