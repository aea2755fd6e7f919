// Helpers that keep the pages quick on a shop's year of data: formatters built once, searches
// that wait for a pause in typing, and lists that render only a first stretch of their rows
// and grow as the owner scrolls towards their end.
import { useEffect, useRef, useState } from "preact/hooks";

// Building a date formatter costs far more than using one, and toLocaleString with options
// builds one per call: one formatter per locale and options, kept.
const formatters = new Map<string, Intl.DateTimeFormat>();

export function dateFormat(locale: string, opts: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = locale + "\u0000" + JSON.stringify(opts);
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, opts);
    formatters.set(key, f);
  }
  return f;
}

export const formatterCount = () => formatters.size;

// What toLocaleString writes without options: the date and the time with seconds.
export const DATE_AND_TIME: Intl.DateTimeFormatOptions = {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
};

// The value once it has stayed the same for `ms`; an emptied value comes at once.
export function useDebounced<T>(value: T, ms: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    if (!value) {
      setSettled(value);
      return;
    }
    const id = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(id);
  }, [value, ms]);
  return value ? settled : value;
}

export const SEARCH_PAUSE_MS = 250;

// How many rows a growing list renders: a page at first, a page more each time its end comes
// near, never more than there are.
export const LIST_PAGE = 60;

export function nextShown(shown: number, total: number, page = LIST_PAGE): number {
  return Math.min(total, Math.max(shown, 0) + page);
}

export function shownCount(shown: number, total: number): number {
  return Math.min(Math.max(shown, 0), total);
}

// The first `n` items of groups kept in order: each group with the items of it that fit
// (the group itself stays whole, for its count and its actions); groups left empty are dropped.
export function takeGroups<G extends { items: unknown[] }>(groups: G[], n: number): { group: G; items: G["items"] }[] {
  const out: { group: G; items: G["items"] }[] = [];
  let left = n;
  for (const g of groups) {
    if (left <= 0) break;
    out.push({ group: g, items: g.items.length <= left ? g.items : g.items.slice(0, left) });
    left -= g.items.length;
  }
  return out;
}

// The number of rows to render for a list of `total` rows and the ref of an element placed
// after them: when that element comes within a screen of view (of `root`, the scrolling pane,
// when given), a page more is rendered. A new `resetKey` (another search or filter) starts
// again from one page.
export function useGrowingList(
  total: number,
  resetKey: unknown,
  opts: { page?: number; root?: { current: HTMLElement | null } } = {},
) {
  const page = opts.page ?? LIST_PAGE;
  const [state, setState] = useState({ key: resetKey, shown: page });
  const shown = state.key === resetKey ? state.shown : page;
  const count = shownCount(shown, total);
  const more = count < total;
  // any element type: a table row, a division
  const sentinel = useRef<any>(null);
  useEffect(() => {
    const el = sentinel.current;
    if (!el || !more || typeof IntersectionObserver === "undefined") return;
    // a fresh observer after each growth reports at once whether the end is still near
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setState({ key: resetKey, shown: nextShown(count, total, page) });
      },
      { root: opts.root?.current ?? null, rootMargin: "800px 0px" },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [more, count, total, page, resetKey]);
  return { count, more, sentinel };
}
