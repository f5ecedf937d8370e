// The message components shared by the live transcript and the saved history: the assistant's
// answer as sanitised Markdown with its reasoning folded away.
import { useLayoutEffect, useRef } from "preact/hooks";
import { t } from "../i18n";
import { renderMarkdown } from "../markdown";

export function Markdown({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (ref.current) renderMarkdown(ref.current, text);
  }, [text]);
  return <div class="markdown" ref={ref} />;
}

export function AssistantMessage({ text, reasoning }: { text: string; reasoning: string }) {
  return (
    <div class="msg msg-assistant">
      {reasoning !== "" && (
        <details class="reasoning">
          <summary>{t("assistant.reasoning")}</summary>
          <pre>{reasoning}</pre>
        </details>
      )}
      {text !== "" && <Markdown text={text} />}
    </div>
  );
}
