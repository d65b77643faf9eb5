import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import preact from "@preact/preset-vite";
import { defineConfig } from "vitest/config";

// The build lands in the repository's dist/ (embedded by the native build);
// CMake passes its own folder through KESTRUN_DIST_DIR.
const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.env.KESTRUN_DIST_DIR ?? resolve(here, "../dist");

export default defineConfig({
  plugins: [preact()],
  base: "./",
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    rollupOptions: {
      input: {
        index: resolve(here, "index.html"),
        notify: resolve(here, "notify.html"),
      },
    },
  },
  test: {
    include: ["test/**/*.test.ts", "test/**/*.test.tsx"],
    environment: "node",
  },
});
