// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useDebounced, useGrowingList } from "./scale";

describe("debounced search text", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function Probe({ value }: { value: string }) {
    return <span>{useDebounced(value, 250)}</span>;
  }

  it("settles once typing pauses and follows an emptied box at once", () => {
    const box = document.createElement("div");
    const show = (value: string) => act(() => render(<Probe value={value} />, box));
    show("");
    for (const v of ["a", "ay", "ayş"]) {
      show(v);
      act(() => vi.advanceTimersByTime(100));
      expect(box.textContent).toBe("");
    }
    act(() => vi.advanceTimersByTime(150));
    expect(box.textContent).toBe("ayş");
    show("ayşe");
    expect(box.textContent).toBe("ayş");
    show("");
    expect(box.textContent).toBe("");
    act(() => vi.advanceTimersByTime(1000));
    expect(box.textContent).toBe("");
  });
});

describe("growing list", () => {
  let observers: { cb: IntersectionObserverCallback; el?: Element; live: boolean }[] = [];
  beforeEach(() => {
    observers = [];
    (globalThis as any).IntersectionObserver = class {
      o: { cb: IntersectionObserverCallback; el?: Element; live: boolean };
      constructor(cb: IntersectionObserverCallback) {
        this.o = { cb, live: true };
        observers.push(this.o);
      }
      observe(el: Element) {
        this.o.el = el;
      }
      disconnect() {
        this.o.live = false;
      }
    };
  });
  afterEach(() => delete (globalThis as any).IntersectionObserver);

  function List({ total, filter }: { total: number; filter: string }) {
    const g = useGrowingList(total, filter, { page: 10 });
    return (
      <div>
        <b>{g.count}</b>
        {g.more && <i ref={g.sentinel} />}
      </div>
    );
  }
  // the end of the list scrolled into view: the live observer reports it
  const nearEnd = () =>
    act(() => {
      const o = observers.filter((x) => x.live).at(-1)!;
      o.cb([{ isIntersecting: true, target: o.el! } as IntersectionObserverEntry], {} as IntersectionObserver);
    });

  it("draws a page, a page more as its end nears, and a page again for another filter", () => {
    const box = document.createElement("div");
    const show = (total: number, filter: string) => act(() => render(<List total={total} filter={filter} />, box));
    const count = () => Number(box.querySelector("b")!.textContent);
    show(25, "");
    expect(count()).toBe(10);
    nearEnd();
    expect(count()).toBe(20);
    nearEnd();
    expect(count()).toBe(25);
    expect(box.querySelector("i")).toBeNull();
    expect(observers.every((o) => !o.live)).toBe(true);
    show(25, "x");
    expect(count()).toBe(10);
    show(3, "y");
    expect(count()).toBe(3);
  });
});
