import type { ComponentChildren } from "preact";

export function Modal({ onClose, children }: { onClose: () => void; children?: ComponentChildren }) {
  return (
    <div
      class="modal-bg"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="modal">{children}</div>
    </div>
  );
}
