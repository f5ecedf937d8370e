// The local branches of the active workspace, in a sidebar section beside the changes: one row
// per branch with a button that checks it out. The list is read when the section opens, when the
// active tab or its workspace changes, on refresh and after a switch; a refused read or switch
// shows the shell's text (a remote target refuses both). Names are shown as text.
import { useCallback, useEffect, useState } from "preact/hooks";
import { GitBranches, GitCheckout } from "../api/git";
import { messageOf } from "../bridge";
import { t } from "../i18n";
import { SidebarSection } from "./SidebarSection";
import { useAction } from "./useAction";

interface Props {
  // The active tab and its workspace: a change reads the list again.
  activeKey: string;
}

type Listed = { state: "loading" } | { state: "ready"; names: string[] } | { state: "failed"; error: string };

function BranchList({ activeKey }: Props) {
  const [listed, setListed] = useState<Listed>({ state: "loading" });
  const [switched, setSwitched] = useState("");
  const { busy, error, run } = useAction();
  const [revision, setRevision] = useState(0);
  const reload = useCallback(() => {
    setRevision((n) => n + 1);
  }, []);

  useEffect(() => {
    let live = true;
    GitBranches().then(
      (names) => {
        if (live) setListed({ state: "ready", names });
      },
      (err: unknown) => {
        if (live) setListed({ state: "failed", error: messageOf(err) });
      },
    );
    return () => {
      live = false;
    };
  }, [activeKey, revision]);

  return (
    <>
      <div class="changes-head">
        <button type="button" class="session-action" data-action="refresh-branches" onClick={reload}>
          {t("git.refresh")}
        </button>
      </div>
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-checkout-error="">
          {error}
        </p>
      )}
      {switched !== "" && error === "" && (
        <p class="changes-notice" role="status" data-switched="">
          {t("git.switched", { branch: switched })}
        </p>
      )}
      {listed.state === "loading" && (
        <p class="sidebar-empty" role="status">
          {t("git.branchesLoading")}
        </p>
      )}
      {listed.state === "failed" && (
        <p class="sidebar-error" role="alert" data-branches-error="">
          {listed.error}
        </p>
      )}
      {listed.state === "ready" &&
        (listed.names.length === 0 ? (
          <p class="sidebar-empty" data-branches-empty="">
            {t("git.noBranches")}
          </p>
        ) : (
          <ul class="git-branch-list" aria-label={t("git.branches")}>
            {listed.names.map((name) => (
              <li key={name} class="git-branch-row" data-branch-name={name}>
                <span class="git-branch-name" title={name}>
                  {name}
                </span>
                <button
                  type="button"
                  class="session-action"
                  data-action="checkout-branch"
                  disabled={busy}
                  onClick={() => {
                    setSwitched("");
                    run(
                      () => GitCheckout(name),
                      () => {
                        setSwitched(name);
                        reload();
                      },
                    );
                  }}
                >
                  {t("git.checkout")}
                </button>
              </li>
            ))}
          </ul>
        ))}
    </>
  );
}

export function GitBranchSwitcher(props: Props) {
  return (
    <SidebarSection class="sidebar-section sidebar-branches" data="data-branches" title={t("git.branches")}>
      <BranchList {...props} />
    </SidebarSection>
  );
}
