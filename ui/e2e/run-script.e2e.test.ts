// scripts/run without a display, as a developer starts it: the engine in developer HTTP mode
// and the built interface beside it, both ended by SIGTERM; a port already taken is refused.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, connect, type Server } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

const ROOT = resolve(__dirname, "../..");
const built = existsSync(join(ROOT, "build/release/engine/kvt-backend"));
if (!built) console.warn("run-script e2e skipped: build/release/engine/kvt-backend is not built");

// A port nothing listens on now (the system picks it).
async function freePort(): Promise<number> {
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, "127.0.0.1", () => r()));
  const port = (s.address() as { port: number }).port;
  await new Promise((r) => s.close(r));
  return port;
}

const answers = (port: number) =>
  new Promise<boolean>((resolve) => {
    const c = connect(port, "127.0.0.1");
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });

async function until(pred: () => Promise<boolean> | boolean, ms: number, what: string) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`not within ${ms} ms: ${what}`);
}

describe.skipIf(!built)("scripts/run", () => {
  let run: ChildProcess | undefined;
  let dir = "";
  let err = "";
  let holder: Server | undefined;

  const start = (env: Record<string, string>) => {
    const clean = { ...process.env };
    delete clean.DISPLAY;
    delete clean.WAYLAND_DISPLAY;
    err = "";
    run = spawn(join(ROOT, "scripts/run"), [], {
      cwd: tmpdir(),
      env: { ...clean, KVT_JOBS: "2", KVT_DEMO_DATA: join(dir, "data"), GEMINI_API_KEY: "", ...env },
      stdio: ["ignore", "ignore", "pipe"],
    });
    run.stderr!.setEncoding("utf8");
    run.stderr!.on("data", (d) => (err += d));
    return run;
  };
  const exited = (p: ChildProcess) =>
    new Promise<number | null>((r) => (p.exitCode !== null || p.signalCode ? r(p.exitCode) : p.once("exit", (code) => r(code))));

  afterEach(async () => {
    if (run && run.exitCode === null && !run.signalCode) {
      run.kill("SIGKILL");
      await exited(run);
    }
    await new Promise((r) => (holder ? holder.close(r) : r(null)));
    holder = undefined;
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("serves the interface and the engine, and SIGTERM leaves nothing listening", async () => {
    dir = mkdtempSync(join(tmpdir(), "kvt-run-"));
    const [ui, engine] = [await freePort(), await freePort()];
    const p = start({ KVT_UI_PORT: String(ui), KVT_HTTP_PORT: String(engine), KVT_HTTP_TOKEN: "run-token" });
    await until(() => err.includes(`Open: http://127.0.0.1:${ui}/?motor=http://127.0.0.1:${engine}&token=run-token`), 240000, "the address");
    await until(() => answers(engine), 60000, "the engine listening");
    expect(await answers(ui)).toBe(true);
    const res = await fetch(`http://127.0.0.1:${engine}/api`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-kvt-token": "run-token" },
      body: JSON.stringify({ ch: "products:list", args: [] }),
    });
    const products = (await res.json()).out;
    expect(products.length).toBe(11);
    // the demo pictures were found although the run started in another folder
    expect(err).not.toContain("deneme görseli");

    p.kill("SIGTERM");
    expect(await exited(p)).not.toBe(0);
    await until(async () => !(await answers(ui)) && !(await answers(engine)), 10000, "both ports closed");
  }, 300000);

  it("refuses an interface port that is taken, naming it", async () => {
    dir = mkdtempSync(join(tmpdir(), "kvt-run-"));
    holder = createServer(() => {});
    await new Promise<void>((r) => holder!.listen(0, "127.0.0.1", () => r()));
    const ui = (holder.address() as { port: number }).port;
    const engine = await freePort();
    const p = start({ KVT_UI_PORT: String(ui), KVT_HTTP_PORT: String(engine) });
    const code = await exited(p);
    expect(code).not.toBe(0);
    expect(err).toContain(`port ${ui} on 127.0.0.1 (the web interface) is already in use`);
    expect(err).toContain("KVT_UI_PORT");
    expect(err).not.toContain("Open:");
    expect(await answers(engine)).toBe(false);
  }, 300000);
});
