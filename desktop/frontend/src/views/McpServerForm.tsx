// The form of a new MCP server, or of an edit of a listed one: its name, transport, launch
// command and arguments (stdio) or address (http, sse), its environment or headers as key/value
// lists and its call time-out. The launch the server will make is written out above the button
// that confirms it. An edit keeps the server's name; the values of its environment and headers
// never come to the page, so the form starts with none and only new ones typed replace them.
import { useState } from "preact/hooks";
import type { MCPServerInput, ServerView } from "../api/catalogue";
import { t } from "../i18n";
import { fieldsInput, formTransport, launchOf, type Pair, type ServerFields } from "./mcpInput";

interface Props {
  // The row of the server edited; none for a new server.
  editing?: ServerView;
  busy: boolean;
  onSubmit: (input: MCPServerInput) => void;
  onCancel: () => void;
}

function initialFields(v: ServerView | undefined): ServerFields {
  return {
    name: v?.name ?? "",
    transport: formTransport(v?.transport ?? "stdio"),
    command: v?.command ?? "",
    args: (v?.args ?? []).join("\n"),
    url: v?.url ?? "",
    env: [],
    headers: [],
    callTimeout: (v?.callTimeoutSeconds ?? 0) > 0 ? String(v?.callTimeoutSeconds) : "",
  };
}

function PairList(props: {
  kind: "env" | "headers";
  pairs: Pair[];
  // The names the server has now (an edit): shown, never their values.
  kept: string[];
  onChange: (pairs: Pair[]) => void;
}) {
  const { kind, pairs, kept, onChange } = props;
  const set = (i: number, change: Partial<Pair>) => {
    onChange(pairs.map((p, j) => (j === i ? { ...p, ...change } : p)));
  };
  return (
    <fieldset class="mcp-form-pairs" data-pairs={kind}>
      <legend>{t(kind === "env" ? "mcp.form.env" : "mcp.form.headers")}</legend>
      {kept.length > 0 && (
        <p class="mcp-form-note" data-kept="">
          {t("mcp.form.kept", { names: kept.join(", ") })}
        </p>
      )}
      {pairs.map((p, i) => (
        <div class="mcp-form-pair" key={String(i)} data-pair={String(i)}>
          <input
            aria-label={t("mcp.form.key")}
            placeholder={t("mcp.form.key")}
            data-field="key"
            value={p.key}
            onInput={(e) => {
              set(i, { key: e.currentTarget.value });
            }}
          />
          <input
            type="password"
            autocomplete="off"
            aria-label={t("mcp.form.value")}
            placeholder={t("mcp.form.value")}
            data-field="value"
            value={p.value}
            onInput={(e) => {
              set(i, { value: e.currentTarget.value });
            }}
          />
          <button
            type="button"
            class="session-action"
            data-action="remove-pair"
            onClick={() => {
              onChange(pairs.filter((_, j) => j !== i));
            }}
          >
            {t("mcp.form.removePair")}
          </button>
        </div>
      ))}
      <button
        type="button"
        class="session-action"
        data-action="add-pair"
        onClick={() => {
          onChange([...pairs, { key: "", value: "" }]);
        }}
      >
        {t(kind === "env" ? "mcp.form.addEnv" : "mcp.form.addHeader")}
      </button>
    </fieldset>
  );
}

export function McpServerForm({ editing, busy, onSubmit, onCancel }: Props) {
  const [f, setF] = useState<ServerFields>(() => initialFields(editing));
  const change = (c: Partial<ServerFields>) => {
    setF((now) => ({ ...now, ...c }));
  };
  const input = fieldsInput(f, editing ?? null);
  const stdio = f.transport === "stdio";
  const launch = launchOf(input);
  const ready = input.name !== "" && launch !== "";
  return (
    <form
      class="mcp-form"
      data-mcp-form={editing === undefined ? "add" : "edit"}
      aria-label={t(editing === undefined ? "mcp.form.addTitle" : "mcp.form.editTitle")}
      onSubmit={(e) => {
        e.preventDefault();
        if (ready && !busy) onSubmit(input);
      }}
    >
      <label>
        {t("mcp.form.name")}
        <input
          data-field="name"
          value={f.name}
          readOnly={editing !== undefined}
          onInput={(e) => {
            change({ name: e.currentTarget.value });
          }}
        />
      </label>
      <label>
        {t("mcp.form.transport")}
        <select
          data-field="transport"
          value={f.transport}
          onChange={(e) => {
            change({ transport: formTransport(e.currentTarget.value) });
          }}
        >
          <option value="stdio">stdio</option>
          <option value="http">http</option>
          <option value="sse">sse</option>
        </select>
      </label>
      {stdio ? (
        <>
          <label>
            {t("mcp.form.command")}
            <input
              data-field="command"
              value={f.command}
              onInput={(e) => {
                change({ command: e.currentTarget.value });
              }}
            />
          </label>
          <label>
            {t("mcp.form.args")}
            <textarea
              data-field="args"
              rows={3}
              value={f.args}
              onInput={(e) => {
                change({ args: e.currentTarget.value });
              }}
            />
          </label>
          <PairList
            kind="env"
            pairs={f.env}
            kept={editing?.envKeys ?? []}
            onChange={(env) => {
              change({ env });
            }}
          />
        </>
      ) : (
        <>
          <label>
            {t("mcp.form.url")}
            <input
              data-field="url"
              type="url"
              value={f.url}
              onInput={(e) => {
                change({ url: e.currentTarget.value });
              }}
            />
          </label>
          <PairList
            kind="headers"
            pairs={f.headers}
            kept={editing?.headerKeys ?? []}
            onChange={(headers) => {
              change({ headers });
            }}
          />
        </>
      )}
      <label>
        {t("mcp.form.callTimeout")}
        <input
          data-field="callTimeout"
          inputMode="numeric"
          value={f.callTimeout}
          onInput={(e) => {
            change({ callTimeout: e.currentTarget.value });
          }}
        />
      </label>
      {launch !== "" && (
        <p class="mcp-launch" data-launch="">
          {t(stdio ? "mcp.form.runs" : "mcp.form.connects", { launch })}
        </p>
      )}
      <div class="mcp-form-buttons">
        <button type="submit" data-action="save" disabled={busy || !ready}>
          {t(editing === undefined ? "mcp.form.install" : "mcp.form.save")}
        </button>
        <button type="button" data-action="cancel" onClick={onCancel}>
          {t("mcp.form.cancel")}
        </button>
      </div>
    </form>
  );
}
