// The removal action of one configured provider: "Delete provider" for a provider of the user's
// own, "Remove access" for the official provider while it is added (its entry stays and can be
// added again). Both ask first with the system's destructive dialog; the shell moves the open
// tabs and model settings that used the provider to another one, or refuses (a tab still works,
// nothing to fall back to), and that refusal shows beside the action. The section is read again
// afterwards either way.
import { ConfirmAction } from "../api/native";
import { DeleteProvider, RemoveProviderAccess, type ProviderView } from "../api/providers";
import { t } from "../i18n";
import { useAction } from "./useAction";

interface Props {
  view: ProviderView;
  // Another operation of the section runs.
  busy: boolean;
  onDone: () => void;
}

export function ProviderRemoveAction({ view, busy, onDone }: Props) {
  const { busy: removing, error, run } = useAction();
  const access = view.builtIn;
  if (access && !view.added) return null;
  const remove = () => {
    run(async () => {
      const sure = await ConfirmAction({
        title: t(access ? "providers.removeAccessTitle" : "providers.deleteTitle"),
        message: t(access ? "providers.removeAccessMessage" : "providers.deleteMessage", { name: view.name }),
        detail: t(access ? "providers.removeAccessDetail" : "providers.deleteDetail"),
        confirmLabel: t(access ? "providers.removeAccess" : "providers.delete"),
        cancelLabel: t("providers.cancel"),
        destructive: true,
      });
      if (!sure) return;
      try {
        await (access ? RemoveProviderAccess(view.name) : DeleteProvider(view.name));
      } finally {
        onDone();
      }
    });
  };
  return (
    <>
      <button
        type="button"
        class="session-action danger"
        data-action={access ? "remove-access" : "delete-provider"}
        disabled={busy || removing}
        onClick={remove}
      >
        {t(access ? "providers.removeAccess" : "providers.delete")}
      </button>
      {error !== "" && (
        <span class="sidebar-error" role="alert" data-provider-remove-error={view.name}>
          {error}
        </span>
      )}
    </>
  );
}
