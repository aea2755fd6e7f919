import { translate as t } from "./i18n";
import type { PageContext } from "./page";
import { Icon } from "./widgets";

// Where the engine keeps API keys differs by platform and mode; the notice must name the real place.
export function keyStoreText(platform: unknown, inMemory?: unknown): string {
  if (inMemory === true) {
    return t("Geliştirme kipinde API anahtarlarınız yalnız bellekte tutulur; motor kapanınca silinir, işletim sisteminin anahtar deposuna yazılmaz.");
  }
  if (platform === "linux") {
    return t("API anahtarlarınız işletim sisteminin korumalı deposunda (masaüstünün gizli anahtar deposu) saklanır.");
  }
  return t("API anahtarlarınız işletim sisteminin korumalı deposunda (macOS Anahtar Zinciri / Windows kullanıcı hesabı şifrelemesi) saklanır.");
}

export function RiskNotice({ platform, keysInMemory }: { platform?: unknown; keysInMemory?: unknown }) {
  return (
    <div class="risk">
      {/* the power sign as a drawing: few system fonts have a glyph for it */}
      <h3>
        <Icon name="power" className="ico risk-ico" /> {t("Bilgisayar açık olmalı")}
      </h3>
      <p>
        {t(
          "Temsilci bu bilgisayarda çalışır. Bilgisayar kapalıyken, uykudayken veya internet yokken müşterilere cevap verilmez; mesajlar telefonunuzda görünmeye devam eder. Uygulama açıkken bilgisayarın uykuya geçmesini engeller ve pencereyi kapatsanız da sistem tepsisinde çalışır. Dizüstünde kapak kapanırsa bilgisayar yine uyur.",
        )}
      </p>

      <h3>🛡️ {t("WhatsApp numaranızın güvenliği")}</h3>
      <p>
        {t(
          'Uygulama, telefonunuzu WhatsApp Web gibi "bağlı cihaz" olarak kullanır. Numaranızı korumak için şu önlemler hazır gelir:',
        )}
      </p>
      <div class="grid g2 risk-cols">
        <div>
          <b>✅ {t("Uygulamanın yaptıkları")}</b>
          <ul>
            <li>{t("Yalnız size yazan müşteriye cevap verir; kendiliğinden yeni kişiye yazmaz.")}</li>
            <li>{t("Toplu mesaj, duyuru veya kampanya gönderme özelliği yoktur.")}</li>
            <li>{t('İnsan gibi bekler, "yazıyor…" gösterir, art arda gelen mesajlara tek cevap verir.')}</li>
            <li>{t("Kişi başına saatlik cevap sınırı vardır; başka bir botla döngüye girmez.")}</li>
            <li>{t("Siz telefondan yazınca bir süre susar, konuşmayı size bırakır.")}</li>
            <li>
              {t(
                "Takip mesajı en fazla 2 kez gider; takip ve randevu hatırlatmaları yalnız sizin belirlediğiniz saatlerde (varsayılan 09:00–21:00) gönderilir.",
              )}
            </li>
          </ul>
        </div>
        <div>
          <b>🚫 {t("Yapmamanız gerekenler")}</b>
          <ul>
            <li>{t("Satın alınmış veya izinsiz numara listelerine mesaj atmak için kullanmayın.")}</li>
            <li>
              {t("Yeni açılmış bir numarayla hemen yoğun kullanıma başlamayın; numara birkaç hafta normal kullanılmış olsun.")}
            </li>
            <li>{t("Takip mesajlarını reklam metnine çevirmeyin; kısa ve kişisel kalsın.")}</li>
            <li>{t("Aynı numarayı başka otomatik mesaj programlarıyla birlikte kullanmayın.")}</li>
            <li>{t('Sizi engelleyen veya "yazmayın" diyen kişiye tekrar yazmayın; konuşmayı durdurun.')}</li>
          </ul>
        </div>
      </div>
      <p class="small muted">
        {t(
          "Bu kurallara uyulduğunda kullanım, bir çalışanın WhatsApp'tan müşterilere cevap vermesinden farklı görünmez. WhatsApp'ın resmî işletme API'si değildir; WhatsApp'ın hesaplar hakkındaki kararları kendisine aittir.",
        )}
      </p>

      <h3>🔒 {t("Verileriniz")}</h3>
      <ul>
        <li>{t("Konuşmalar, siparişler ve katalog yalnız bu bilgisayarda saklanır. Riviziv'ya hiçbir veri gönderilmez.")}</li>
        <li>
          {t(
            "Cevap üretmek için konuşma metni ve görseller Google Gemini'ye gönderilir; Google'ın koşulları geçerlidir. Ücretsiz katmanda Google içerikleri ürün geliştirmede kullanabilir; ücretli (faturalı) projede kullanmaz.",
          )}
        </li>
        <li>{keyStoreText(platform, keysInMemory)}</li>
        <li>
          {t(
            "KVKK kapsamında veri sorumlusu işletmenizdir; müşterilerinize aydınlatma metni sunmak sizin sorumluluğunuzdadır.",
          )}
        </li>
      </ul>
    </div>
  );
}

export function PrivacyPage({ ctx }: { ctx: PageContext }) {
  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Gizlilik ve Riskler")}</h1>
          <div class="sub">{t("Kullanmadan önce bilmeniz gerekenler")}</div>
        </div>
      </div>
      <div class="card">
        <RiskNotice platform={ctx.info.platform} keysInMemory={ctx.info.keysInMemory} />
      </div>
      <div class="card">
        <h3>{t("Veri klasörü")}</h3>
        <code class="path" dir="ltr">
          {String(ctx.info.dataDir ?? "")}
        </code>
        <p class="small muted mb0 mt">{t("Yedek almak için Ayarlar → Yedekleme bölümünü kullanın.")}</p>
      </div>
    </div>
  );
}
