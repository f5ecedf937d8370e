// The commit history of the active tab's workspace, or of one file of it, in a sidebar section:
// the newest 100 commits with their subject, author, date and short id. A chosen commit shows the
// files it changed below the workspace folder (or, for a file's history, that file's patch); a
// chosen file shows its patch. Every name, message and patch is shown as text.
import { useEffect, useState } from "preact/hooks";
import { classifyDiff } from "../api/changes";
import { WorkspaceGitCommitDetail, WorkspaceGitHistory, type GitCommit, type GitCommitDetail } from "../api/git";
import { messageOf } from "../bridge";
import { t } from "../i18n";
import { SidebarSection } from "./SidebarSection";

interface Props {
  tabId: string;
  // The active tab and its workspace: a change starts the panel over.
  activeKey: string;
}

type Loaded<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "failed"; error: string };

// Runs load whenever deps change; answers of an older round are dropped.
function useLoaded<T>(load: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [got, setGot] = useState<Loaded<T>>({ state: "loading" });
  useEffect(() => {
    let live = true;
    setGot({ state: "loading" });
    load().then(
      (value) => {
        if (live) setGot({ state: "ready", value });
      },
      (err: unknown) => {
        if (live) setGot({ state: "failed", error: messageOf(err) });
      },
    );
    return () => {
      live = false;
    };
  }, deps);
  return got;
}

function Patch({ diff }: { diff: string }) {
  if (diff === "") {
    return (
      <p class="preview-notice" data-notice="empty">
        {t("git.noPatch")}
      </p>
    );
  }
  return (
    <pre class="change-diff" data-commit-patch="">
      {classifyDiff(diff).map((line, i) => (
        <span key={i} class="diff-line" data-line={line.kind}>
          {line.text}
          {"\n"}
        </span>
      ))}
    </pre>
  );
}

function Failed({ error }: { error: string }) {
  return (
    <p class="preview-error" role="alert" data-history-error="">
      {error}
    </p>
  );
}

function FilePatch({ tabId, hash, path }: { tabId: string; hash: string; path: string }) {
  const got = useLoaded(() => WorkspaceGitCommitDetail(tabId, hash, path), [tabId, hash, path]);
  if (got.state === "loading") return <p class="preview-notice">{t("git.patchLoading")}</p>;
  if (got.state === "failed") return <Failed error={got.error} />;
  return <Patch diff={got.value.diff ?? ""} />;
}

function CommitDetail({ tabId, commit, path }: { tabId: string; commit: GitCommit; path: string }) {
  const got = useLoaded<GitCommitDetail>(() => WorkspaceGitCommitDetail(tabId, commit.hash, path), [tabId, commit.hash, path]);
  const [file, setFile] = useState<string | null>(null);
  return (
    <section class="file-preview commit-detail" data-commit-detail={commit.hash} aria-label={t("git.commit", { commit: commit.hash.slice(0, 8) })}>
      <header class="file-preview-head">
        <span class="file-preview-path" title={commit.hash}>
          {commit.message}
        </span>
      </header>
      {got.state === "loading" && <p class="preview-notice">{t("git.patchLoading")}</p>}
      {got.state === "failed" && <Failed error={got.error} />}
      {got.state === "ready" && path !== "" && <Patch diff={got.value.diff ?? ""} />}
      {got.state === "ready" && path === "" && (
        <>
          {(got.value.files ?? []).length === 0 ? (
            <p class="sidebar-empty" data-commit-files-empty="">
              {t("git.noFiles")}
            </p>
          ) : (
            <ul class="commit-files">
              {(got.value.files ?? []).map((f) => (
                <li key={f} data-commit-file={f} class={file === f ? "file-selected" : ""}>
                  <button
                    type="button"
                    class="change-label"
                    data-action="show-commit-file"
                    aria-pressed={file === f}
                    onClick={() => {
                      setFile(f);
                    }}
                  >
                    {f}
                  </button>
                </li>
              ))}
            </ul>
          )}
          {file !== null && <FilePatch key={file} tabId={tabId} hash={commit.hash} path={file} />}
        </>
      )}
    </section>
  );
}

function HistoryBody({ tabId, activeKey }: Props) {
  const [draft, setDraft] = useState("");
  const [path, setPath] = useState("");
  const [selected, setSelected] = useState<GitCommit | null>(null);
  const [revision, setRevision] = useState(0);
  const got = useLoaded(() => WorkspaceGitHistory(tabId, path), [tabId, activeKey, path, revision]);
  useEffect(() => {
    setSelected(null);
  }, [activeKey, path]);
  return (
    <>
      <form
        class="git-history-path"
        onSubmit={(e) => {
          e.preventDefault();
          setPath(draft.trim());
          setRevision((n) => n + 1);
        }}
      >
        <input
          type="text"
          data-history-path=""
          placeholder={t("git.pathPlaceholder")}
          aria-label={t("git.path")}
          value={draft}
          onInput={(e) => {
            setDraft(e.currentTarget.value);
          }}
        />
        <button type="submit" class="session-action" data-action="show-history">
          {t("git.show")}
        </button>
      </form>
      {got.state === "loading" && (
        <p class="sidebar-empty" role="status">
          {t("git.historyLoading")}
        </p>
      )}
      {got.state === "failed" && <Failed error={got.error} />}
      {got.state === "ready" &&
        (got.value.length === 0 ? (
          <p class="sidebar-empty" data-history-empty="">
            {t("git.noCommits")}
          </p>
        ) : (
          <ol class="git-history-list" aria-label={t("git.history")}>
            {got.value.map((c) => (
              <li key={c.hash} class={selected?.hash === c.hash ? "change-row file-selected" : "change-row"} data-commit={c.hash}>
                <button
                  type="button"
                  class="change-label"
                  data-action="show-commit"
                  aria-pressed={selected?.hash === c.hash}
                  title={c.hash}
                  onClick={() => {
                    setSelected(c);
                  }}
                >
                  <span class="change-line">
                    <span class="change-status" data-short-hash="">
                      {c.hash.slice(0, 8)}
                    </span>
                    <span class="change-path" data-commit-message="">
                      {c.message}
                    </span>
                  </span>
                  <span class="change-sub">
                    <span data-commit-author="">{c.author}</span> <span class="node-time">{c.date}</span>
                  </span>
                </button>
              </li>
            ))}
          </ol>
        ))}
      {selected !== null && <CommitDetail key={`${selected.hash}\n${path}`} tabId={tabId} commit={selected} path={path} />}
    </>
  );
}

export function GitHistoryPanel(props: Props) {
  return (
    <SidebarSection class="sidebar-section sidebar-history" data="data-git-history" title={t("git.history")}>
      <HistoryBody key={props.activeKey} {...props} />
    </SidebarSection>
  );
}
