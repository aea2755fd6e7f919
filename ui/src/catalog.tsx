import { useState } from "preact/hooks";
import { apiCall, mediaUrl } from "./bridge";
import { translate as t, translateMessage } from "./i18n";
import type { PageContext, Settings } from "./page";
import { activeProfile } from "./home";
import { takeGroups, useGrowingList } from "./scale";
import { EmptyState, Field, Modal, Notice, Toggle, useBusy, useLoader } from "./widgets";

export type Product = Record<string, any>;
export type ImportResult = { added: number; updated: number; skipped: number; images: number; errors: string[] };

// The engine answers 0/1, the editor works with booleans; both are read the same.
export const outOfStock = (p: Product) => p?.out_of_stock === true || Number(p?.out_of_stock) > 0;
const imagesOf = (p: Product | undefined): Record<string, any>[] => (Array.isArray(p?.images) ? p!.images : []);

export function knownCategories(list: Product[]): string[] {
  const seen: string[] = [];
  for (const p of list) {
    const c = p?.category;
    if (typeof c === "string" && c && !seen.includes(c)) seen.push(c);
  }
  return seen;
}

// Groups in order of first appearance; the products without a category form the group "".
export function groupProducts(list: Product[]): { category: string; items: Product[] }[] {
  const groups: { category: string; items: Product[] }[] = [];
  for (const p of list) {
    const c = typeof p?.category === "string" ? p.category : "";
    let g = groups.find((x) => x.category === c);
    if (!g) groups.push((g = { category: c, items: [] }));
    g.items.push(p);
  }
  return groups;
}

// What a bulk upload copies: the first product of exactly that category, else nothing.
export function bulkFields(list: Product[], category: string): Record<string, unknown> {
  const first = list.find((p) => p?.category === category);
  return first ? { price: first.price, sizes: first.sizes, description: first.description } : {};
}

export function visionOffered(settings: Settings): boolean {
  return activeProfile(settings)?.caps?.vision === true;
}

export function needsDescription(p: Product): boolean {
  return !p?.visual_notes && imagesOf(p).length > 0;
}

export function priceLine(p: Product): string {
  return [p?.price, p?.sizes].filter((v) => typeof v === "string" && v).join(" · ");
}

export const SHOWN_ERRORS = 10;

export function shownErrors(errors: unknown): { shown: string[]; more: number } {
  const list = Array.isArray(errors) ? errors.map(String) : [];
  return { shown: list.slice(0, SHOWN_ERRORS), more: Math.max(0, list.length - SHOWN_ERRORS) };
}

export function newProduct(category: string): Product {
  return { category, name: "", price: "", sizes: "", description: "", visual_notes: "", out_of_stock: false, images: [] };
}

function Thumb({ file }: { file?: string }) {
  // fetched when it nears the screen, not all five thousand at the page's start
  return <span class="thumb">{file ? <img src={mediaUrl(file)} alt="" loading="lazy" decoding="async" /> : null}</span>;
}

function ImportNotice({ r }: { r: ImportResult }) {
  const { shown, more } = shownErrors(r.errors);
  return (
    <Notice kind={shown.length ? "warn" : "info"}>
      <div id="import-summary">
        {t("Eklenen")}: <b>{r.added}</b>
        {" · "}
        {t("Güncellenen")}: {r.updated}
        {Number(r.images) !== 0 && (
          <>
            {" · "}
            {t("Görsel")}: {r.images}
          </>
        )}
        {Number(r.skipped) !== 0 && (
          <>
            {" · "}
            {t("Atlanan")}: {r.skipped}
          </>
        )}
      </div>
      {shown.length > 0 && (
        <ul class="import-errors">
          {shown.map((e) => (
            <li>{translateMessage(String(e))}</li>
          ))}
          {more > 0 && <li>{"… +" + more}</li>}
        </ul>
      )}
    </Notice>
  );
}

function CategoryList({ id, list }: { id: string; list: string[] }) {
  return (
    <datalist id={id}>
      {list.map((c) => (
        <option value={c} />
      ))}
    </datalist>
  );
}

function ProductEditor({
  initial,
  categories,
  vision,
  reloadList,
  setList,
  onClose,
}: {
  initial: Product;
  categories: string[];
  vision: boolean;
  reloadList: () => Promise<void>;
  setList: (l: Product[]) => void;
  onClose: () => void;
}) {
  const [form, setForm] = useState<Product>(() => ({ ...initial }));
  const [busy, error, run] = useBusy();
  const set = (patch: Product) => setForm((f) => ({ ...f, ...patch }));
  const input = (key: string) => ({
    value: form[key] ?? "",
    onInput: (e: Event) => set({ [key]: (e.currentTarget as HTMLInputElement).value }),
  });
  const hasId = !!form.id;
  const pictures = imagesOf(form);

  // the editor's pictures come from a fresh list, which also becomes the page's list
  const refreshPictures = async (id: unknown) => {
    const list = await apiCall("products:list");
    const all: Product[] = Array.isArray(list) ? list : [];
    const mine = all.find((p) => p.id === id);
    setForm((f) => ({ ...f, images: imagesOf(mine) }));
    setList(all);
  };

  const save = () =>
    run(async () => {
      if (form.name === "" || form.name == null) throw new Error(t("Ürün adı gerekli"));
      const hadId = !!form.id;
      const id = await apiCall("products:save", form);
      setForm((f) => ({ ...f, id }));
      await reloadList();
      if (hadId) onClose();
    });
  const remove = async () => {
    if (!(await window.api.confirm(t("Ürün silinsin mi?")))) return;
    await run(async () => {
      await apiCall("products:delete", form.id);
      await reloadList();
      onClose();
    });
  };
  const describe = () =>
    run(async () => {
      const text = await apiCall("products:describe", form.id);
      set({ visual_notes: String(text ?? "") });
      reloadList();
    });
  const addImages = () =>
    run(async () => {
      await apiCall("products:addImages", form.id);
      await refreshPictures(form.id);
    });
  const removeImage = (picId: unknown) =>
    run(async () => {
      await apiCall("products:removeImage", picId);
      await refreshPictures(form.id);
    });

  return (
    <Modal onClose={onClose}>
      <div class="col editor" id="product-editor" style={{ gap: 12 }}>
        <h3 class="mb0">{hasId ? t("Ürünü düzenle") : t("Yeni ürün")}</h3>
        <div class="grid g2 fields">
          <Field label={t("Kategori")}>
            <input
              id="pe-category"
              list="pe-categories"
              placeholder={t("Ör. Spor Ayakkabı, Nevresim Takımı, Telefon Kılıfı")}
              {...input("category")}
            />
            <CategoryList id="pe-categories" list={categories} />
          </Field>
          <Field label={t("Ürün / model adı")}>
            <input id="pe-name" placeholder={t("Ör. Beyaz Deri Sneaker — 42 numara")} {...input("name")} />
          </Field>
        </div>
        <div class="grid g2 fields">
          <Field label={t("Fiyat")} hint={t("Tek fiyat varsa")}>
            <input id="pe-price" placeholder="1.250 TL" {...input("price")} />
          </Field>
          <Field
            label={t("Seçenekler ve fiyatları")}
            hint={t("Ölçü, beden, renk, kapasite… Ör. 38–44 numara 1.450 TL; Tek kişilik 950 TL, Çift kişilik 1.250 TL")}
          >
            <input id="pe-sizes" {...input("sizes")} />
          </Field>
        </div>
        <Field label={t("Açıklama")} hint={t("Malzeme, içerik, kutuda neler var, garanti, kullanım vb.")}>
          <textarea id="pe-description" rows={3} {...input("description")} />
        </Field>
        <Field
          label={t("Görsel tarif")}
          hint={t("Müşteri fotoğraf atınca doğru ürünü bulmaya yardım eder: tür, renk, model, desen, marka. Elle yazın veya YZ ile üretin.")}
        >
          <div class="row" style={{ flexWrap: "nowrap" }}>
            <input id="pe-visual" style={{ flex: 1 }} {...input("visual_notes")} />
            {hasId && vision && (
              <button class="btn" id="pe-describe" disabled={busy || pictures.length === 0} onClick={describe}>
                {t("YZ ile tarif et")}
              </button>
            )}
          </div>
        </Field>
        <Toggle checked={outOfStock(form)} onChange={(v) => set({ out_of_stock: v })} label={t("Tükendi")} />
        <h4 class="mb0">{t("Görseller")}</h4>
        {hasId ? (
          <div class="row" id="pe-pictures">
            {pictures.map((img) => (
              <span class="thumb-edit">
                <Thumb file={img.file} />
                <button class="btn sm" title={t("Kaldır")} disabled={busy} onClick={() => removeImage(img.id)}>
                  ✕
                </button>
              </span>
            ))}
            <button class="btn" id="pe-add-images" disabled={busy} onClick={addImages}>
              {"+ "}
              {t("Görsel ekle")}
            </button>
          </div>
        ) : (
          <div class="muted small">{t("Görsel eklemek için önce kaydedin.")}</div>
        )}
        {error && <Notice kind="bad">{error}</Notice>}
        <div class="row">
          <button class="btn primary" id="pe-save" disabled={busy} onClick={save}>
            {hasId ? t("Kaydet") : t("Kaydet ve görsel ekle")}
          </button>
          <button class="btn" id="pe-close" onClick={onClose}>
            {t("Kapat")}
          </button>
          {hasId && (
            <button class="btn danger" id="pe-delete" disabled={busy} onClick={remove}>
              {t("Sil")}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

export function CatalogPage({ ctx }: { ctx: PageContext }) {
  const [list, reload, setList] = useLoader<Product[]>(() => apiCall("products:list"));
  const [assets, reloadAssets] = useLoader<Record<string, any>[]>(() => apiCall("assets:get"));
  const [editing, setEditing] = useState<Product | null>(null);
  const [bulkCategory, setBulkCategory] = useState("");
  const [imported, setImported] = useState<ImportResult | null>(null);
  const [busy, error, run] = useBusy();
  const shown = useGrowingList(Array.isArray(list) ? list.length : 0, "");

  if (!Array.isArray(list)) return null;

  const categories = knownCategories(list);
  const groups = groupProducts(list);
  const vision = visionOffered(ctx.settings);
  const priceList = (Array.isArray(assets) ? assets : []).find((a) => a?.key === "price_list");

  const setPriceList = () =>
    run(async () => {
      await apiCall("assets:set", "price_list");
      await reloadAssets();
    });
  const removePriceList = () =>
    run(async () => {
      await apiCall("assets:remove", "price_list");
      await reloadAssets();
    });
  const bulkImport = () =>
    run(async () => {
      await apiCall("products:bulkImport", bulkCategory, bulkFields(list, bulkCategory));
      await reload();
    });
  const exportTemplate = () => run(() => apiCall("products:exportTemplate"));
  const importExcel = () =>
    run(async () => {
      const out = await apiCall("products:importExcel");
      if (out == null) return;
      setImported(out);
      await reload();
    });
  const setStock = (p: Product, v: boolean) =>
    run(async () => {
      await apiCall("products:save", { ...p, out_of_stock: v });
      await reload();
    });
  // One at a time; the first failure stops the run. The list is read again either way, so
  // descriptions made before a failure show and are not asked for a second time.
  const fillDescriptions = (items: Product[]) =>
    run(async () => {
      try {
        for (const p of items.filter(needsDescription)) await apiCall("products:describe", p.id);
      } finally {
        await reload();
      }
    });

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div class="head-text">
          <h1>{t("Ürünler / Katalog")}</h1>
          <div class="sub">{t("Temsilci yalnız buradaki ürünleri, fiyatları ve görselleri kullanır.")}</div>
        </div>
        <button class="btn primary" id="product-add" onClick={() => setEditing(newProduct(categories[0] ?? ""))}>
          {"+ "}
          {t("Ürün ekle")}
        </button>
      </div>

      <div class="grid g2">
        <div class="card" id="price-list">
          <h2>{t("Fiyat listesi görseli")}</h2>
          <p class="muted small">{t("Müşteri fiyat sorunca bu görsel gönderilir.")}</p>
          {priceList ? (
            <div class="row">
              <span class="thumb big">
                <img src={mediaUrl(priceList.file)} alt="" />
              </span>
              <button class="btn" disabled={busy} onClick={setPriceList}>
                {t("Değiştir")}
              </button>
              <button class="btn danger" disabled={busy} onClick={removePriceList}>
                {t("Kaldır")}
              </button>
            </div>
          ) : (
            <button class="btn" disabled={busy} onClick={setPriceList}>
              {t("Görsel seç")}
            </button>
          )}
        </div>
        <div class="card" id="bulk">
          <h2>{t("Toplu ürün görseli yükle")}</h2>
          <p class="muted small">
            {t("Seçtiğiniz her görsel ayrı bir ürün (ör. bir model, renk veya desen) olarak eklenir; adı dosya adından alınır. Aynı kategorideki ilk ürünün fiyatı/ölçüleri kopyalanır, sonra düzenleyebilirsiniz.")}
          </p>
          <div class="row" style={{ flexWrap: "nowrap" }}>
            <input
              id="bulk-category"
              list="bulk-categories"
              style={{ flex: 1, minWidth: 0 }}
              placeholder={t("Kategori (ör. Spor Ayakkabı)")}
              value={bulkCategory}
              onInput={(e) => setBulkCategory((e.currentTarget as HTMLInputElement).value)}
            />
            <CategoryList id="bulk-categories" list={categories} />
            <button class="btn" id="bulk-go" disabled={busy || !bulkCategory} onClick={bulkImport}>
              {t("Görselleri seç")}
            </button>
          </div>
        </div>
      </div>

      <div class="card" id="excel">
        <h2>{t("Excel ile toplu ürün ekle / güncelle")}</h2>
        <p class="muted small">
          {t("1) Şablonu indirin: mevcut ürünleriniz dolu gelir, yeni ürünleri boş satırlara yazın (No sütununu boş bırakın). 2) Dosyayı kaydedip içe aktarın: No dolu satırlar güncellenir, boş olanlar yeni ürün olarak eklenir. Görsel dosya adlarını da yazarsanız görseller eklenir.")}
        </p>
        <div class="row">
          <button class="btn" id="excel-export" disabled={busy} onClick={exportTemplate}>
            {"⬇ "}
            {t("Excel şablonunu indir")}
          </button>
          <button class="btn primary" id="excel-import" disabled={busy} onClick={importExcel}>
            {"⬆ "}
            {t("Excel'den içe aktar")}
          </button>
          <span class="small muted">{t(".xlsx veya .csv")}</span>
        </div>
        {imported && (
          <div class="mt" id="import-result">
            <ImportNotice r={imported} />
          </div>
        )}
      </div>

      {error && <Notice kind="bad">{error}</Notice>}

      {takeGroups(groups, shown.count).map(({ group: g, items }) => (
        <div class="card product-group">
          <div class="row between">
            <h2 class="mb0">
              {g.category || t("Diğer")} <span class="small muted">({g.items.length})</span>
            </h2>
            {vision && (
              <button class="btn sm fill-ai" disabled={busy} onClick={() => fillDescriptions(g.items)}>
                {t("Eksik görsel tariflerini YZ ile doldur")}
              </button>
            )}
          </div>
          <div class="products">
            {items.map((p) => (
              <div class="product" key={p.id} data-id={p.id}>
                <Thumb file={imagesOf(p)[0]?.file} />
                <div class="grow">
                  <div>
                    <b>
                      <bdi>{p.name}</bdi>
                    </b>{" "}
                    <span class="small muted">#{p.id}</span>{" "}
                    {outOfStock(p) && <span class="pill bad">{t("Tükendi")}</span>}
                  </div>
                  {/* shop texts keep their own direction inside a right-to-left page */}
                  {priceLine(p) && (
                    <div class="small">
                      <bdi>{priceLine(p)}</bdi>
                    </div>
                  )}
                  {p.visual_notes && (
                    <div class="small muted">
                      <bdi>{p.visual_notes}</bdi>
                    </div>
                  )}
                </div>
                <div class="row" style={{ flexWrap: "nowrap" }}>
                  <Toggle checked={outOfStock(p)} onChange={(v) => setStock(p, v)} label={t("Tükendi")} />
                  <button class="btn sm" onClick={() => setEditing(p)}>
                    {t("Düzenle")}
                  </button>
                </div>
              </div>
            ))}
          </div>
        </div>
      ))}

      {shown.more && <div class="list-more" ref={shown.sentinel} />}

      {list.length === 0 && (
        <div class="card" id="catalog-empty">
          <EmptyState
            icon="box"
            title={t("Henüz ürün yok")}
            action={
              <button class="btn primary" onClick={() => setEditing(newProduct(""))}>
                {"+ "}
                {t("İlk ürünü ekle")}
              </button>
            }
          >
            {t("Temsilci yalnız buradaki ürünleri, fiyatları ve görselleri kullanır. Tek tek ekleyin ya da Excel ile toplu yükleyin.")}
          </EmptyState>
        </div>
      )}

      {editing && (
        <ProductEditor
          initial={editing}
          categories={categories}
          vision={vision}
          reloadList={reload}
          setList={setList}
          onClose={() => setEditing(null)}
        />
      )}
    </div>
  );
}
