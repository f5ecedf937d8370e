// The delivery worktree of the active project, in a sidebar section: whether the project can move
// its work into an isolated git worktree on a new branch (and why not), and a button that makes
// one; the new tab on it opens, and the section says where the worktree is and on which branch.
// A refused creation shows the shell's text (a worktree made but not opened names its folder).
import { useEffect, useState } from "preact/hooks";
import { CreateDeliveryWorktree, DeliveryWorktreeAvailability, type DeliveryAvailability, type DeliveryWorktree } from "../api/git";
import { messageOf } from "../bridge";
import { t } from "../i18n";
import { SidebarSection } from "./SidebarSection";
import { useAction } from "./useAction";

interface Props {
  // The project folder of the active tab ("" without one).
  projectPath: string;
  // The tab list changed (the new tab was opened).
  onTabsChanged?: (() => void) | undefined;
}

interface BodyProps extends Props {
  // The last worktree made here; kept by the section, since the new tab changes the project.
  created: DeliveryWorktree | null;
  setCreated: (w: DeliveryWorktree | null) => void;
}

function DeliveryBody({ projectPath, onTabsChanged, created, setCreated }: BodyProps) {
  const [availability, setAvailability] = useState<DeliveryAvailability | null>(null);
  const [checkError, setCheckError] = useState("");
  const { busy, error, run } = useAction();
  useEffect(() => {
    let live = true;
    setAvailability(null);
    setCheckError("");
    DeliveryWorktreeAvailability(projectPath).then(
      (a) => {
        if (live) setAvailability(a);
      },
      (err: unknown) => {
        if (live) setCheckError(messageOf(err));
      },
    );
    return () => {
      live = false;
    };
  }, [projectPath]);

  return (
    <div class="delivery-worktree" role="group" aria-label={t("delivery.title")} data-delivery="">
      {checkError !== "" && (
        <p class="sidebar-error" role="alert" data-delivery-check-error="">
          {checkError}
        </p>
      )}
      {availability === null && checkError === "" && (
        <p class="sidebar-empty" role="status">
          {t("delivery.checking")}
        </p>
      )}
      {availability !== null && !availability.available && (
        <p class="changes-notice" data-delivery-unavailable="">
          {t("delivery.unavailable", { reason: availability.reason ?? "" })}
        </p>
      )}
      {availability?.available === true && (
        <>
          <p class="changes-notice" data-delivery-available="">
            {availability.branch !== undefined
              ? t("delivery.availableOn", { branch: availability.branch })
              : t("delivery.available")}
          </p>
          {availability.sourceDirty === true && (
            <p class="changes-notice" data-delivery-dirty="">
              {t("delivery.dirty")}
            </p>
          )}
          <button
            type="button"
            class="session-action"
            data-action="create-delivery-worktree"
            disabled={busy}
            onClick={() => {
              setCreated(null);
              run(
                () => CreateDeliveryWorktree(projectPath),
                (w) => {
                  setCreated(w);
                  onTabsChanged?.();
                },
              );
            }}
          >
            {t("delivery.create")}
          </button>
        </>
      )}
      {error !== "" && (
        <p class="sidebar-error" role="alert" data-delivery-error="">
          {error}
        </p>
      )}
      {created !== null && (
        <p class="changes-notice" role="status" data-delivery-created={created.worktreeRoot}>
          {t("delivery.created", { path: created.worktreeRoot, branch: created.branch })}
        </p>
      )}
    </div>
  );
}

export function DeliveryWorktreeDialog(props: Props) {
  const [created, setCreated] = useState<DeliveryWorktree | null>(null);
  return (
    <SidebarSection class="sidebar-section sidebar-delivery" data="data-delivery-section" title={t("delivery.title")}>
      <DeliveryBody key={props.projectPath} {...props} created={created} setCreated={setCreated} />
    </SidebarSection>
  );
}
