// docs/remote-protocol.md lists the phone methods; the list must be the
// methods table of the phone API, name for name and in its order.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { PhoneApi, type PhoneDeps } from "../../src/remote/methods";

export function documentedMethods(markdown: string): string[] {
  const section = markdown.split(/^## /m).find((s) => s.startsWith("Methods\n")) ?? "";
  return [...section.matchAll(/^\| `([a-z.]+)` \|/gm)].map((m) => m[1]!);
}

describe("the protocol document's methods", () => {
  const doc = fs.readFileSync(path.join(__dirname, "..", "..", "..", "docs", "remote-protocol.md"), "utf8");
  const api = new PhoneApi({} as PhoneDeps);

  it("are the phone API's methods", () => {
    expect(documentedMethods(doc)).toEqual(api.names);
  });

  it("tell a missing or extra method", () => {
    const missing = doc.replace(/^\| `files\.diff` \|.*\n/m, "");
    expect(documentedMethods(missing)).not.toEqual(api.names);
    const extra = doc.replace(/^(\| `files\.list` \|.*\n)/m, "$1| `files.rename` | `path` | `{}` | — |\n");
    expect(documentedMethods(extra)).not.toEqual(api.names);
  });
});
