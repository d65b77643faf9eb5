// Prints, as JSON, the argument keys the interface's command catalogue
// (src/platform/commands.ts) gives each command: {"name": ["key", "key?"]},
// "?" after an optional key, ["<raw body>"] for a raw one. The native unit
// test CommandContract compares them with the native table's bodies.

import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const file = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "src", "platform", "commands.ts");
const program = ts.createProgram([file], { strict: true, noEmit: true, skipLibCheck: true, types: [], lib: ["lib.es2022.d.ts", "lib.dom.d.ts"] });
const checker = program.getTypeChecker();
const source = program.getSourceFile(file);
let catalogue;
ts.forEachChild(source, (node) => {
  if (ts.isInterfaceDeclaration(node) && node.name.text === "CommandCatalogue") catalogue = checker.getTypeAtLocation(node);
});
if (!catalogue) {
  console.error("no CommandCatalogue in " + file);
  process.exit(1);
}
const out = {};
for (const command of checker.getPropertiesOfType(catalogue)) {
  const entry = checker.getTypeOfSymbolAtLocation(command, source);
  const args = checker.getTypeOfSymbolAtLocation(entry.getProperty("args"), source);
  if (args.isStringLiteral() && args.value === "raw") {
    out[command.name] = ["<raw body>"];
    continue;
  }
  out[command.name] = checker
    .getPropertiesOfType(args)
    .map((key) => key.name + (key.flags & ts.SymbolFlags.Optional ? "?" : ""))
    .sort();
}
process.stdout.write(JSON.stringify(out) + "\n");
