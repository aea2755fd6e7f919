import { useMemo, useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { useEngineEvent } from "./hooks";
import { formatWhen, translate as t } from "./i18n";
import type { PageContext } from "./page";
import { useGrowingList } from "./scale";
import { EmptyState, Icon, Notice, useBusy, useLoader } from "./widgets";

export const orderStatuses: [string, string][] = [
  ["yeni", "Yeni"],
  ["hazirlaniyor", "Hazırlanıyor"],
  ["kargoda", "Kargoda"],
  ["teslim", "Teslim edildi"],
  ["iptal", "İptal"],
];

// One line per item: product, " — size" when given, " × quantity" (1 when missing or 0).
export function itemParts(item: Record<string, any>): { product: string; size: string; qty: number } {
  return { product: String(item?.product ?? ""), size: item?.size ? String(item.size) : "", qty: Number(item?.quantity) || 1 };
}

// Each value isolated, so a right-to-left page keeps product, size and quantity in reading order
// and none of them is reordered by its neighbours.
export function ItemLine({ item }: { item: Record<string, any> }) {
  const { product, size, qty } = itemParts(item);
  return (
    <div class="item">
      <bdi class="it-product">{product}</bdi>
      {size ? (
        <>
          {" — "}
          <bdi class="it-size">{size}</bdi>
        </>
      ) : null}
      {" × "}
      <bdi class="it-qty">{qty}</bdi>
    </div>
  );
}

export function OrdersPage({ ctx }: { ctx: PageContext }) {
  const [list, reload] = useLoader<Record<string, any>[]>(() => apiCall("orders:list"));
  const [filter, setFilter] = useState("");
  const [saved, setSaved] = useState("");
  const [busy, error, run] = useBusy();
  useEngineEvent((ev) => {
    if (ev === "order") reload();
  });

  const mode = ctx.settings.agent?.mode;
  const loaded = Array.isArray(list);
  const rows = useMemo(() => (Array.isArray(list) ? list : []).filter((o) => !filter || o?.status === filter), [list, filter]);
  const shown = useGrowingList(rows.length, filter);

  // the select shows the stored status: after a refused change the re-render puts it back
  const setStatus = (id: unknown, code: string) =>
    run(async () => {
      await apiCall("orders:setStatus", id, code);
      await reload();
    });
  const exportAll = () =>
    run(async () => {
      const path = await apiCall("orders:export");
      if (typeof path === "string" && path) setSaved(path);
    });

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Siparişler")}</h1>
          <div class="sub">{t("Temsilcinin aldığı siparişler. Yeni siparişte kendi WhatsApp'ınıza bildirim gelir.")}</div>
        </div>
        <div class="row">
          <select id="order-filter" style={{ width: 170 }} value={filter} onChange={(e) => setFilter((e.target as HTMLSelectElement).value)}>
            <option value="">{t("Tüm durumlar")}</option>
            {orderStatuses.map(([code, text]) => (
              <option value={code}>{t(text)}</option>
            ))}
          </select>
          <button
            class="btn primary"
            id="order-export"
            disabled={busy || !Array.isArray(list) || list.length === 0}
            onClick={exportAll}
          >
            {t("Excel'e aktar")}
          </button>
        </div>
      </div>

      {mode !== "siparis" && (
        <Notice kind="info">
          {t("Temsilci şu an sipariş almıyor (ürün satışı: {m}). Sipariş almasını isterseniz Ayarlar → Temsilci ne yapsın? → Ürün satışı: Sipariş.", {
            m: mode === "kapali" ? t("kapalı") : t("devir"),
          })}
        </Notice>
      )}
      {saved && (
        <Notice kind="info" icon="check">
          {t("Kaydedildi")}: <bdi dir="ltr">{saved}</bdi>
        </Notice>
      )}
      {error && <Notice kind="bad">{error}</Notice>}

      <div class="card">
        <table id="orders">
          <thead>
            <tr>
              <th>#</th>
              <th>{t("Tarih")}</th>
              <th>{t("Müşteri")}</th>
              <th>{t("Ürünler")}</th>
              <th>{t("Adres")}</th>
              <th>{t("Ödeme")}</th>
              <th>{t("Durum")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.slice(0, shown.count).map((o) => (
              <tr key={o.id}>
                <td>{o.id}</td>
                <td class="small">
                  <bdi>{formatWhen(o.created_at)}</bdi>
                </td>
                <td>
                  <b>
                    <bdi>{o.customer_name}</bdi>
                  </b>
                  <br />
                  <span class="small">
                    <bdi dir="ltr" class="or-phone">{o.phone}</bdi>
                  </span>
                </td>
                <td class="items">
                  {(Array.isArray(o.items) ? o.items : []).map((i: any) => (
                    <ItemLine item={i} />
                  ))}
                  {o.total ? (
                    <b>
                      <bdi class="or-total">{String(o.total)}</bdi>
                    </b>
                  ) : null}
                </td>
                <td class="small" style={{ maxWidth: 260, whiteSpace: "normal" }}>
                  <bdi>{o.address}</bdi>
                </td>
                <td class="small">
                  <bdi>{o.payment}</bdi>
                </td>
                <td>
                  <select value={o.status} disabled={busy} onChange={(e) => setStatus(o.id, (e.target as HTMLSelectElement).value)}>
                    {orderStatuses.map(([code, text]) => (
                      <option value={code}>{t(text)}</option>
                    ))}
                  </select>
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
                  <EmptyState icon="bag" title={filter ? t("Bu durumda sipariş yok") : t("Henüz sipariş yok")}>
                    {t("Temsilci sipariş modunda bir sipariş aldığında burada listelenir.")}
                  </EmptyState>
                </td>
              </tr>
            )}
          </tbody>
        </table>
        {!loaded && (
          <div class="muted list-loading" id="orders-loading">
            {t("Yükleniyor…")}
          </div>
        )}
      </div>
    </div>
  );
}
