// Lint rules of the desktop front end. HTML text reaches the DOM only through src/sanitize.ts, and
// no text is ever run as code.
import js from "@eslint/js";
import tseslint from "typescript-eslint";

const htmlSinks = ["innerHTML", "outerHTML", "insertAdjacentHTML"].map((property) => ({
  property,
  message: "HTML text reaches the DOM only through src/sanitize.ts.",
}));

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "eslint.config.js"] },
  js.configs.recommended,
  ...tseslint.configs.strictTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      "no-eval": "error",
      "no-new-func": "error",
      "no-implied-eval": "off",
      "@typescript-eslint/no-implied-eval": "error",
      "no-script-url": "error",
      "no-restricted-properties": ["error", ...htmlSinks],
      "no-restricted-syntax": [
        "error",
        {
          selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']",
          message: "HTML text reaches the DOM only through src/sanitize.ts.",
        },
        {
          selector: "Property[key.name='dangerouslySetInnerHTML']",
          message: "HTML text reaches the DOM only through src/sanitize.ts.",
        },
        {
          selector: "CallExpression[callee.property.name='createContextualFragment']",
          message: "HTML text reaches the DOM only through src/sanitize.ts.",
        },
        {
          selector: "CallExpression[callee.object.name='document'][callee.property.name=/^write(ln)?$/]",
          message: "HTML text reaches the DOM only through src/sanitize.ts.",
        },
      ],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      "@typescript-eslint/restrict-template-expressions": ["error", { allowNumber: true }],
    },
  },
  {
    files: ["src/sanitize.ts"],
    rules: { "no-restricted-properties": "off", "no-restricted-syntax": "off" },
  },
);
