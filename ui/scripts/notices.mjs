// Builds third-party-notices.txt at build time: the npm packages whose code ends up in the
// bundle (read from the bundle's own module list) and the Debian libraries the two programs
// link (read from /usr/share/doc/<package>/copyright where the package is installed).
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const RULE = "=".repeat(78);

// Component name, then the Debian packages that may carry it (the first installed one wins).
export const DEBIAN_COMPONENTS = [
  ["sqlite3", ["libsqlite3-0", "libsqlite3-dev"]],
  ["openssl", ["libssl3", "libssl-dev"]],
  ["nlohmann-json", ["nlohmann-json3-dev"]],
  ["libsignal-protocol-c", ["libsignal-protocol-c2.3.3", "libsignal-protocol-c-dev"]],
  ["protobuf", ["libprotobuf32", "libprotobuf-dev"]],
  ["boost", ["libboost-system1.74.0", "libboost1.74-dev", "libboost-dev"]],
  ["curl", ["libcurl4", "libcurl4-openssl-dev"]],
  ["re2", ["libre2-9", "libre2-dev"]],
  ["fmt", ["libfmt9", "libfmt-dev"]],
  ["spdlog", ["libspdlog1.10", "libspdlog-dev"]],
  ["zlib", ["zlib1g", "zlib1g-dev"]],
  ["libzip", ["libzip4", "libzip-dev"]],
  ["pugixml", ["libpugixml1v5", "libpugixml-dev"]],
  ["expat", ["libexpat1", "libexpat1-dev"]],
  ["poppler", ["libpoppler-cpp0v5", "libpoppler-cpp-dev"]],
  ["libxlsxwriter", ["libxlsxwriter1", "libxlsxwriter-dev"]],
  ["libpng", ["libpng16-16", "libpng-dev"]],
  ["libjpeg", ["libjpeg62-turbo", "libjpeg-dev"]],
  ["giflib", ["libgif7", "libgif-dev"]],
  ["libwebp", ["libwebp7", "libwebp-dev"]],
  ["libqrencode", ["libqrencode4", "libqrencode-dev"]],
  ["gtk3", ["libgtk-3-0", "libgtk-3-dev"]],
  ["webkit2gtk", ["libwebkit2gtk-4.1-0", "libwebkit2gtk-4.1-dev"]],
  ["libsecret", ["libsecret-1-0", "libsecret-1-dev"]],
  ["ayatana-appindicator", ["libayatana-appindicator3-1", "libayatana-appindicator3-dev"]],
];

function debianVersion(pkg) {
  try {
    const out = execFileSync("dpkg-query", ["-W", "-f=${Status}\t${Version}", pkg], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    });
    const [status, version] = out.split("\t");
    return status === "install ok installed" ? version : null;
  } catch {
    return null;
  }
}

export function debianEntries() {
  const out = [];
  for (const [name, pkgs] of DEBIAN_COMPONENTS) {
    for (const pkg of pkgs) {
      const version = debianVersion(pkg);
      const file = `/usr/share/doc/${pkg}/copyright`;
      if (!version || !existsSync(file)) continue;
      out.push({ name: `${name} (${pkg})`, version, ecosystem: "Debian", text: readFileSync(file, "utf8") });
      break;
    }
  }
  return out;
}

// The folder of the package that owns a module file: the part up to the last node_modules/<name>.
export function packageRoot(id) {
  const path = id.replace(/\\/g, "/").replace(/^\0/, "").split("?")[0];
  const m = path.match(/^(.*\/node_modules\/)((?:@[^/]+\/)?[^/]+)/);
  return m ? m[1] + m[2] : null;
}

function licenceText(dir, pkg) {
  const files = readdirSync(dir).filter((f) => /^(licen[cs]e|copying)(\.|-|$)/i.test(f)).sort();
  if (files.length) return files.map((f) => readFileSync(join(dir, f), "utf8")).join("\n");
  return `Licence: ${pkg.license || "see the package"} (no licence file in the package)`;
}

export function npmEntries(moduleIds) {
  const roots = new Set();
  for (const id of moduleIds) {
    const r = packageRoot(id);
    if (r) roots.add(r);
  }
  const out = [];
  for (const dir of [...roots].sort()) {
    const pj = join(dir, "package.json");
    if (!existsSync(pj)) continue;
    const pkg = JSON.parse(readFileSync(pj, "utf8"));
    out.push({ name: pkg.name, version: pkg.version, ecosystem: "npm", text: licenceText(dir, pkg) });
  }
  return out;
}

// One section per licence text, each listing the components that share it.
export function renderNotices(entries) {
  const sections = new Map();
  for (const e of entries) {
    const key = e.text.trim();
    if (!sections.has(key)) sections.set(key, []);
    sections.get(key).push(e);
  }
  const head = [
    "Vexa AI Assistant — third-party notices / üçüncü taraf bildirimleri",
    "",
    "This application includes the open-source components listed below, each under its own licence.",
    "Bu uygulama aşağıda listelenen açık kaynak bileşenleri, her biri kendi lisansıyla, içerir.",
    "",
    "The WhatsApp client library of these programs is their own code, licensed like the programs under GPL-3.0-or-later.",
    "",
  ];
  const body = [];
  for (const [text, users] of sections) {
    body.push(RULE, "Used by / Kullanan:");
    for (const u of users) body.push(`  ${u.name} ${u.version} (${u.ecosystem})`);
    body.push("", text, "");
  }
  return head.concat(body).join("\n");
}

// Vite/Rollup plugin: emits the file next to index.html from the modules actually bundled.
export function thirdPartyNotices({ debian = true } = {}) {
  return {
    name: "third-party-notices",
    apply: "build",
    generateBundle(_options, bundle) {
      const ids = [];
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk") continue;
        ids.push(...(chunk.moduleIds ?? Object.keys(chunk.modules ?? {})));
      }
      const entries = npmEntries(ids).concat(debian ? debianEntries() : []);
      this.emitFile({ type: "asset", fileName: "third-party-notices.txt", source: renderNotices(entries) });
    },
  };
}
