// A file or link dragged onto the window goes only to a drop zone of the page (an element
// marked data-drop-zone, which handles the drop itself). Anywhere else the drag is cancelled,
// so the view never opens what was dropped.
export const DROP_ZONE = "[data-drop-zone]";

function inDropZone(target: EventTarget | null): boolean {
  const el = target as { closest?: (selector: string) => unknown } | null;
  return !!el && typeof el.closest === "function" && !!el.closest(DROP_ZONE);
}

export function installDropGuard(target: EventTarget): void {
  const cancel = (e: Event) => {
    if (inDropZone(e.target)) return;
    e.preventDefault();
    const transfer = (e as DragEvent).dataTransfer;
    if (transfer) transfer.dropEffect = "none";
  };
  for (const type of ["dragenter", "dragover", "drop"]) target.addEventListener(type, cancel, true);
}
