// A stand-in for the Gemini API on 127.0.0.1, for browser tests that drive the real engine
// (its adapter is pointed here with KVT_GEMINI_BASE_URL). It answers the model list and
// generateContent with plain text (or, from a test's `reply`, with the parts it gives, such as
// function calls), and refuses any key but the one it was given.
import { createServer } from "node:http";

export async function startFakeGemini({ key = "test-key", models = ["gemini-3.1-flash-lite", "gemini-3.8-flash"], reply = null } = {}) {
  const fake = { requests: [], models, reply };

  const answer = (res, status, body) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };

  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        // kept as null
      }
      const given = req.headers["x-goog-api-key"] || "";
      fake.requests.push({ method: req.method, path: url.pathname, key: given, body: json });
      if (given !== key) {
        answer(res, 400, { error: { code: 400, message: "API key not valid. Please pass a valid API key.", status: "INVALID_ARGUMENT" } });
        return;
      }
      if (req.method === "GET" && url.pathname === "/v1beta/models") {
        answer(res, 200, {
          models: [
            ...fake.models.map((id) => ({ name: "models/" + id, supportedGenerationMethods: ["generateContent", "countTokens"] })),
            { name: "models/text-embedding-004", supportedGenerationMethods: ["embedContent"] },
          ],
        });
        return;
      }
      const m = /^\/v1beta\/models\/([^/:]+):generateContent$/.exec(url.pathname);
      if (req.method === "POST" && m) {
        const model = decodeURIComponent(m[1]);
        const system = json?.systemInstruction?.parts?.map((p) => p.text || "").join("") || "";
        const text = fake.reply ? fake.reply({ model, body: json }) : system === "Kısa cevap ver." ? "tamam" : "Merhaba, ben deneme temsilcisiyim.";
        answer(res, 200, {
          candidates: [{ content: { role: "model", parts: Array.isArray(text) ? text : [{ text }] }, finishReason: "STOP" }],
          usageMetadata: { promptTokenCount: 42, candidatesTokenCount: 7, totalTokenCount: 49 },
          modelVersion: model,
        });
        return;
      }
      answer(res, 404, { error: { code: 404, message: "not found: " + url.pathname, status: "NOT_FOUND" } });
    });
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  fake.base = `http://127.0.0.1:${server.address().port}`;
  fake.generated = () => fake.requests.filter((r) => r.path.endsWith(":generateContent"));
  fake.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  return fake;
}
