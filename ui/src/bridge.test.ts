import { describe, expect, it } from "vitest";
import { DEFAULT_ENGINE, encodeSegment, engineBase } from "./bridge";

describe("engine address", () => {
  it.each([
    ["", DEFAULT_ENGINE],
    ["?motor=", DEFAULT_ENGINE],
    ["?motor=http://127.0.0.1:9000", "http://127.0.0.1:9000"],
    ["?motor=http://localhost:9000/x/y?z=1", "http://localhost:9000"],
    ["?motor=http://user:pw@127.0.0.1:9000", "http://127.0.0.1:9000"],
    ["?motor=https://127.0.0.1:9000", DEFAULT_ENGINE],
    ["?motor=http://192.168.1.5:47811", DEFAULT_ENGINE],
    ["?motor=http://127.0.0.1.evil.example", DEFAULT_ENGINE],
    ["?motor=http://localhost.evil.example:1", DEFAULT_ENGINE],
    ["?motor=ws://127.0.0.1:1", DEFAULT_ENGINE],
    ["?motor=not a url", DEFAULT_ENGINE],
  ])("%s -> %s", (search, want) => {
    expect(engineBase(search)).toBe(want);
  });

  it("encodes a media name as one path segment", () => {
    expect(encodeSegment("a b/c?d#e&f'(g)*!.png")).toBe("a%20b%2Fc%3Fd%23e%26f%27%28g%29%2A%21.png");
  });
});
