// Lint rules of the desktop front end. HTML text reaches the DOM only through src/sanitize.ts, and
// no text is ever run as code.
import js from "@eslint/js";
import tseslint from "typescript-eslint";

const sinkMessage = "HTML text reaches the DOM only through src/sanitize.ts.";

const htmlSinks = [
  "innerHTML",
  "outerHTML",
  "insertAdjacentHTML",
  "setHTMLUnsafe",
  "parseHTMLUnsafe",
  "srcdoc",
].map((property) => ({ property, message: sinkMessage }));

// Parsing HTML text, writing it into a document, or handing it to a frame as its document.
const htmlSyntax = [
  "JSXAttribute[name.name=/^(dangerouslySetInnerHTML|srcdoc|srcDoc)$/]",
  "Property[key.name=/^(dangerouslySetInnerHTML|srcdoc|srcDoc)$/]",
  "Property[key.value=/^(dangerouslySetInnerHTML|srcdoc)$/i]",
  "CallExpression[callee.property.name='createContextualFragment']",
  "CallExpression[callee.property.name='parseFromString']",
  "NewExpression[callee.name='DOMParser']",
  "NewExpression[callee.property.name='DOMParser']",
  "CallExpression[callee.object.name='document'][callee.property.name=/^write(ln)?$/]",
  "CallExpression[callee.object.property.name='document'][callee.property.name=/^write(ln)?$/]",
  "CallExpression[callee.property.name=/^setAttribute(NS)?$/][arguments.length>=2] > Literal[value=/^srcdoc$/i]",
].map((selector) => ({ selector, message: sinkMessage }));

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
      "no-restricted-syntax": ["error", ...htmlSyntax],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      "@typescript-eslint/restrict-template-expressions": ["error", { allowNumber: true }],
    },
  },
  // The sanitiser hands HTML text to the purifier, which parses it into an inert document.
  {
    files: ["src/sanitize.ts"],
    rules: { "no-restricted-properties": "off", "no-restricted-syntax": "off" },
  },
);
