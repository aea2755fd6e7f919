#!/usr/bin/python3
"""Draws the demo shop's pictures into testdata/fixtures (needs python3-pil).

katalog/<name>.jpg   one picture per demo product
fiyat-listesi.jpg    the price list
musteri/*.jpg        the customer photos of the self-test: our own pictures sent back,
                     framed in a screenshot, photographed in other light, and pictures of
                     things the catalogue does not have

Everything is drawn here; the output is checked in so that builds need no Python. Run it again
after changing a drawing: `testdata/make-fixtures.py`.
"""
import math
import os
import random

from PIL import Image, ImageDraw, ImageEnhance, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fixtures")
W, H = 480, 360


def font(size):
    for path in ("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                 "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"):
        if os.path.exists(path):
            return ImageFont.truetype(path, size)
    return ImageFont.load_default()


def daisies(bg, petal, centre, seed):
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img)
    rnd = random.Random(seed)
    for _ in range(14):
        x, y, r = rnd.randint(0, W), rnd.randint(0, H), rnd.randint(22, 40)
        for k in range(10):
            a = 2 * math.pi * k / 10
            px, py = x + math.cos(a) * r * 0.8, y + math.sin(a) * r * 0.8
            d.ellipse([px - r * 0.35, py - r * 0.35, px + r * 0.35, py + r * 0.35], fill=petal)
        d.ellipse([x - r * 0.3, y - r * 0.3, x + r * 0.3, y + r * 0.3], fill=centre)
    return img


def stripes(bg, fg, width, gap):
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img)
    for x in range(gap // 2, W, width + gap):
        d.rectangle([x, 0, x + width, H], fill=fg)
    return img


def plaid(bg, band, thin):
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img, "RGBA")
    for i in range(0, max(W, H), 80):
        d.rectangle([i, 0, i + 34, H], fill=band + (150,))
        d.rectangle([0, i, W, i + 34], fill=band + (150,))
        d.line([i + 56, 0, i + 56, H], fill=thin, width=3)
        d.line([0, i + 56, W, i + 56], fill=thin, width=3)
    return img


def dots(bg, fg, step, r):
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img)
    for row, y in enumerate(range(step // 2, H + step, step)):
        for x in range(step // 2 + (step // 2 if row % 2 else 0), W + step, step):
            d.ellipse([x - r, y - r, x + r, y + r], fill=fg)
    return img


def leaves(bg, fg, seed):
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img)
    rnd = random.Random(seed)
    for _ in range(26):
        x, y = rnd.randint(0, W), rnd.randint(0, H)
        a = rnd.uniform(0, math.pi)
        dx, dy = math.cos(a) * 28, math.sin(a) * 28
        nx, ny = -dy * 0.35, dx * 0.35
        d.polygon([(x - dx, y - dy), (x + nx, y + ny), (x + dx, y + dy), (x - nx, y - ny)], fill=fg)
        d.line([x - dx, y - dy, x + dx, y + dy], fill=bg, width=2)
    return img


def stars(bg, fg, seed):
    img = Image.new("RGB", (W, H), bg)
    d = ImageDraw.Draw(img)
    rnd = random.Random(seed)
    for _ in range(18):
        x, y, r = rnd.randint(0, W), rnd.randint(0, H), rnd.randint(14, 26)
        pts = []
        for k in range(10):
            a = -math.pi / 2 + math.pi * k / 5
            rr = r if k % 2 == 0 else r * 0.45
            pts.append((x + math.cos(a) * rr, y + math.sin(a) * rr))
        d.polygon(pts, fill=fg)
    return img


def sneaker(body, stripe, backdrop=(236, 236, 232)):
    img = Image.new("RGB", (W, H), backdrop)
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([60, 250, 430, 285], radius=14, fill=(250, 250, 250), outline=(180, 180, 180), width=2)
    d.polygon([(70, 250), (90, 150), (200, 120), (270, 170), (420, 205), (425, 250)], fill=body,
              outline=(90, 90, 90))
    for off in (0, 34):
        d.polygon([(180 + off, 235), (215 + off, 150), (237 + off, 155), (204 + off, 240)], fill=stripe)
    for i in range(4):
        d.line([120 + i * 18, 150 + i * 4, 150 + i * 18, 140 + i * 4], fill=(20, 20, 20), width=4)
    return img


def mug(colour, backdrop=(228, 222, 214)):
    img = Image.new("RGB", (W, H), backdrop)
    d = ImageDraw.Draw(img)
    d.ellipse([330, 130, 420, 240], outline=colour, width=18)
    d.rounded_rectangle([140, 90, 350, 300], radius=18, fill=colour)
    d.ellipse([140, 72, 350, 110], fill=tuple(max(0, c - 40) for c in colour))
    d.ellipse([150, 282, 340, 312], fill=tuple(max(0, c - 25) for c in colour))
    return img


CATALOGUE = {
    "nevresim-lacivert-papatya": lambda: daisies((24, 36, 88), (250, 250, 250), (245, 200, 40), 1),
    "nevresim-pembe-papatya": lambda: daisies((236, 150, 180), (255, 255, 255), (240, 130, 40), 2),
    "nevresim-gri-cizgili": lambda: stripes((214, 214, 214), (90, 90, 96), 34, 46),
    "nevresim-kirmizi-ekose": lambda: plaid((190, 30, 40), (110, 10, 30), (240, 225, 200)),
    "pike-mint-puantiye": lambda: dots((160, 222, 196), (255, 255, 255), 48, 9),
    "pike-yesil-yaprak": lambda: leaves((244, 238, 220), (70, 140, 60), 3),
    "yorgan-mavi-yildiz": lambda: stars((160, 200, 235), (250, 215, 60), 4),
    "ayakkabi-beyaz-kirmizi-serit": lambda: sneaker((250, 250, 250), (210, 30, 40)),
    "ayakkabi-siyah-beyaz-serit": lambda: sneaker((30, 30, 32), (250, 250, 250)),
    "kupa-kirmizi": lambda: mug((200, 30, 36)),
    "kupa-beyaz": lambda: mug((246, 246, 244)),
}


def price_list():
    img = Image.new("RGB", (W, 560), (252, 250, 245))
    d = ImageDraw.Draw(img)
    d.rectangle([0, 0, W, 70], fill=(24, 36, 88))
    d.text((24, 18), "Di Zedivavu - Fiyat Listesi", font=font(26), fill=(255, 255, 255))
    lines = [
        ("Nevresim Takımı", "Tek 950 TL / Çift 1.250 TL"),
        ("Pike Takımı", "Tek 750 TL / Çift 990 TL"),
        ("Yorgan", "Tek 1.100 TL / Çift 1.450 TL"),
        ("Spor Ayakkabı", "1.450 TL (36-44)"),
        ("Seramik Kupa", "180 TL (350 ml)"),
    ]
    y = 100
    for name, price in lines:
        d.text((24, y), name, font=font(22), fill=(30, 30, 30))
        d.text((24, y + 30), price, font=font(20), fill=(150, 30, 40))
        d.line([24, y + 66, W - 24, y + 66], fill=(210, 205, 195), width=1)
        y += 84
    d.text((24, y + 6), "Kargo ücretsiz - kapıda ödeme", font=font(18), fill=(80, 80, 80))
    return img


def screenshot(inner):
    # A phone screen: status bar, chat header, the picture in a bubble, the input bar.
    img = Image.new("RGB", (360, 640), (236, 229, 221))
    d = ImageDraw.Draw(img)
    d.rectangle([0, 0, 360, 24], fill=(0, 0, 0))
    d.rectangle([0, 24, 360, 84], fill=(0, 94, 84))
    d.ellipse([12, 36, 48, 72], fill=(200, 200, 200))
    d.text((60, 44), "Di Zedivavu", font=font(18), fill=(255, 255, 255))
    d.rounded_rectangle([24, 150, 336, 410], radius=10, fill=(255, 255, 255))
    img.paste(inner.resize((300, 225)), (30, 156))
    d.rectangle([0, 590, 360, 640], fill=(245, 245, 245))
    d.rounded_rectangle([10, 598, 300, 632], radius=16, fill=(255, 255, 255))
    return img


def other_light(img):
    # Warmer, darker, a little blurred and turned: a photo of the printed pattern.
    img = ImageEnhance.Brightness(img).enhance(0.82)
    r, g, b = img.split()
    r = r.point(lambda v: min(255, int(v * 1.08)))
    b = b.point(lambda v: int(v * 0.9))
    img = Image.merge("RGB", (r, g, b)).filter(ImageFilter.GaussianBlur(1.2))
    return img.rotate(2.5, resample=Image.BICUBIC, expand=False, fillcolor=(120, 110, 100))


def save(img, *parts, quality=80):
    path = os.path.join(OUT, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    img.save(path, "JPEG", quality=quality, optimize=True)


def main():
    made = {name: draw() for name, draw in CATALOGUE.items()}
    for name, img in made.items():
        save(img, "katalog", name + ".jpg")
    save(price_list(), "fiyat-listesi.jpg")
    # Sent back by a customer: our own picture, smaller and compressed again.
    save(made["nevresim-lacivert-papatya"].resize((400, 300)), "musteri", "geri-gonderilen-papatya.jpg", quality=60)
    save(screenshot(made["nevresim-lacivert-papatya"]), "musteri", "ekran-goruntusu-papatya.jpg", quality=75)
    save(other_light(made["nevresim-kirmizi-ekose"]), "musteri", "fotograf-ekose.jpg", quality=70)
    save(daisies((250, 150, 40), (120, 40, 140), (255, 255, 255), 9), "musteri", "katalogda-yok.jpg")
    save(other_light(sneaker((250, 250, 250), (210, 30, 40), backdrop=(150, 120, 90))), "musteri",
         "fotograf-ayakkabi.jpg", quality=70)
    save(mug((40, 150, 70)), "musteri", "kupa-yesil-katalogda-yok.jpg")


if __name__ == "__main__":
    main()
