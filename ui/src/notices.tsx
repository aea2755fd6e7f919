import { useEffect, useState } from "preact/hooks";
import { translate as t } from "./i18n";
import { Modal } from "./widgets";

export function NoticesViewer({ onClose }: { onClose: () => void }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    fetch("./third-party-notices.txt")
      .then((r) => {
        if (!r.ok) throw new Error(String(r.status));
        return r.text();
      })
      .then(
        (body) => live && setText(body),
        () => live && setText("—"),
      );
    return () => {
      live = false;
    };
  }, []);
  return (
    <Modal onClose={onClose}>
      <div class="row between">
        <h3 class="mb0">{t("Açık kaynak lisansları")}</h3>
        <button class="btn ghost" onClick={onClose}>
          {t("Kapat")}
        </button>
      </div>
      <pre class="notices">{text ?? t("Yükleniyor…")}</pre>
    </Modal>
  );
}

export function NoticesOpener() {
  const [open, setOpen] = useState(false);
  return (
    <p class="small muted">
      {t("Bu uygulama açık kaynak bileşenler içerir.")}{" "}
      <a
        href="#"
        onClick={(e) => {
          e.preventDefault();
          setOpen(true);
        }}
      >
        {t("Açık kaynak lisansları")}
      </a>
      {open && <NoticesViewer onClose={() => setOpen(false)} />}
    </p>
  );
}
