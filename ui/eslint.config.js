import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";

// Views reach native code only through the platform's typed wrappers
// (window, dialog, opener), the engines and the stores: never through the
// bridge, the command catalogue or the native events themselves.
const NATIVE_MODULE = "(^|/)platform(/(index|bridge|commands|events))?$";
const NATIVE_MESSAGE = "Views call native code through platform wrappers, engines and stores, not the bridge.";

export default tseslint.config(
  { ignores: ["node_modules/", "dist/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      eqeqeq: ["error", "smart"],
      "no-console": ["error", { allow: ["warn", "error"] }],
    },
  },
  {
    // The page bootstrap: the shell writes the window's label in for this name.
    files: ["src/platform/bootstrap.js"],
    languageOptions: { globals: { __LABEL__: "readonly" } },
  },
  {
    files: ["src/views/**/*.{ts,tsx}"],
    rules: {
      "@typescript-eslint/no-restricted-imports": ["error", { patterns: [{ regex: NATIVE_MODULE, allowTypeImports: true, message: NATIVE_MESSAGE }] }],
      "no-restricted-syntax": [
        "error",
        { selector: "MemberExpression[property.name='__KESTRUN__']", message: NATIVE_MESSAGE },
        { selector: `ImportExpression[source.value=/${NATIVE_MODULE.replaceAll("/", "\\/")}/]`, message: NATIVE_MESSAGE },
      ],
    },
  },
);
