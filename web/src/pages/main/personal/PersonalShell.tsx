// The personal sections in the main window: the stores of the signed-in user, the sidebar tiles and menu
// entries, the section view in place of the chat column, the memory page, the reminder loop, and the
// sign-out warning when changes have not reached the server.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Button, Group, Menu, Modal, Text } from "@mantine/core";
import IconBrain from "@tabler/icons-react/icons/IconBrain";
import IconCalendarEvent from "@tabler/icons-react/icons/IconCalendarEvent";
import IconCurrencyRubel from "@tabler/icons-react/icons/IconCurrencyRubel";
import IconNotebook from "@tabler/icons-react/icons/IconNotebook";
import type { Engine } from "../../../engine/contract";
import type { SessionController, SessionState } from "../session/session";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { useDictionary } from "../../common/use-dictionary";
import type { PersonalStores } from "./stores";
import type { MemoryStore } from "../../../lib/memory/store";
import { personalFeatures, userIdOf, type SectionId } from "./features";
import { traceFailure } from "../../../lib/wrappers";
import { CalendarPage, FinancePage, MemorySettingsPage, NotesPage, preloadSectionPages } from "./lazy";
import { OPEN_MEMORY_EVENT } from "../chat/MemoryMark";
import "./sections.css";

export const VIEW_PREFIX = "view:";
export const viewOf = (entry: string): SectionId | null => (entry.startsWith(VIEW_PREFIX) ? (entry.slice(VIEW_PREFIX.length) as SectionId) : null);

type StoreCode = typeof import("./store-code");
let storeCode: StoreCode | null = null;
let storeCodeLoad: Promise<StoreCode> | null = null;
/** The stores' code, loaded once for the page. */
function loadStoreCode(): Promise<StoreCode> {
  return (storeCodeLoad ??= import("./store-code").then((code) => (storeCode = code)));
}

/** Whether memory keeps the first-run profile itself; a memory store exists only once the stores' code is in. */
export const profileStorable = (memory: MemoryStore): boolean => storeCode?.profileStorable(memory) ?? false;

const noStores = () => () => undefined;
const noVersion = () => 0;

export interface PersonalSectionsOptions {
  session: SessionController;
  state: SessionState;
  engine?: Engine;
  tasks: ChatTasks | null;
  chats: ChatStore;
  track: (event: string, props?: Record<string, unknown>) => void;
  /** Shows a section (and records it in the navigation), or the chat column with null. */
  openView: (section: SectionId) => void;
  /** Opens the memory settings where the app shows them (the settings window); without it, a dialog of its own. */
  openMemory?: () => void;
  /** Opens the billing page: the sections' way to top up when credits ran out. */
  openBilling?: () => void;
  view: SectionId | null;
}

export function usePersonalSections(options: PersonalSectionsOptions) {
  const dictionary = useDictionary();
  const { state, session, engine, tasks, view } = options;
  const signedIn = state.phase === "signed_in";
  const userId = signedIn ? userIdOf(state.session?.user as { user_id?: unknown; id?: unknown } | undefined) : null;
  const features = personalFeatures(signedIn ? state.config?.features : undefined);
  const featuresKey = JSON.stringify(features);
  // The stores' code loads once a signed-in user has something to store; until then (and for an account
  // without sections) there are no stores, and the first screen waits for none of it.
  const [code, setCode] = useState<StoreCode | null>(storeCode);
  const wanted = userId !== null && (features.finance || features.notes || features.calendar || features.memory);
  useEffect(() => {
    if (!wanted || code !== null) return;
    let live = true;
    loadStoreCode().then((loaded) => live && setCode(loaded), traceFailure("personal stores load"));
    return () => {
      live = false;
    };
  }, [wanted, code]);
  const storesRef = useRef<PersonalStores | null>(null);
  const storesOf = (loaded: StoreCode) => (storesRef.current ??= new loaded.PersonalStores());
  const stores = code === null ? null : storesOf(code);
  // Re-renders when the set of stores changes (sign-in, sign-out, a feature switched), not on their records.
  useSyncExternalStore(stores?.subscribe ?? noStores, stores?.getVersion ?? noVersion);
  const [memoryOpen, setMemoryOpen] = useState(false);
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const [warning, setWarning] = useState<{ pending: number; resolve: (leave: boolean) => void } | null>(null);

  useEffect(() => {
    stores?.update(userId, JSON.parse(featuresKey));
  }, [stores, userId, featuresKey]);

  useEffect(() => {
    if (stores !== null) engine?.setPersonalStores(stores.engineStores(), () => stores.memory);
  }, [engine, stores]);

  // A section opens only once the engine is there: its screen's code comes with it.
  useEffect(() => {
    if (engine !== undefined) preloadSectionPages();
  }, [engine]);

  // The memory mark of a task asks for the memory settings.
  useEffect(() => {
    const open = () => (optionsRef.current.openMemory ?? (() => setMemoryOpen(true)))();
    window.addEventListener(OPEN_MEMORY_EVENT, open);
    return () => window.removeEventListener(OPEN_MEMORY_EVENT, open);
  }, []);

  // Sign-out: one sync first; changes still pending are not dropped before the user says so.
  const warningRef = useRef(setWarning);
  warningRef.current = setWarning;
  useEffect(() => {
    // A sign-out before the stores' code is there still forgets what an earlier run left on this computer.
    const ready = () => loadStoreCode().then(storesOf);
    session.attachPersonalStores({
      forgetPersonalStores: () => {
        if (storeCode !== null) storesOf(storeCode).forget();
        else void ready().then((loaded) => loaded.forget(), traceFailure("personal stores forget"));
      },
      beforeSignOut: async () => {
        if (stores === null && !wanted) return true;
        const pending = await (await ready()).pendingAfterSync();
        if (pending === 0) return true;
        return new Promise<boolean>((resolve) => warningRef.current({ pending, resolve }));
      },
    });
  }, [session, stores, wanted]);

  // The reminder loop runs from sign-in while the calendar is on.
  const calendar = stores?.calendar ?? null;
  useEffect(() => {
    if (calendar === null || userId === null || code === null) return;
    return code.startReminders({ store: calendar, userId });
  }, [calendar, userId, code]);

  // The tiles and menu entries follow the account's features, which a store follows once its code is in.
  const has = (section: keyof typeof features) => userId !== null && features[section];
  const available: { id: SectionId; label: string; icon: ReactNode }[] = [
    ...(has("finance") ? [{ id: "finance" as const, label: dictionary.finance.menu, icon: <IconCurrencyRubel size={16} /> }] : []),
    ...(has("notes") ? [{ id: "notes" as const, label: dictionary.notes.menu, icon: <IconNotebook size={16} /> }] : []),
    ...(has("calendar") ? [{ id: "calendar" as const, label: dictionary.calendar.menu, icon: <IconCalendarEvent size={16} /> }] : []),
  ];

  const tiles =
    available.length === 0 ? undefined : (
      <nav className="section-tiles" aria-label={dictionary.personal.tiles}>
        {available.map((item) => (
          <button
            key={item.id}
            type="button"
            className={`section-tile${view === item.id ? " active" : ""}`}
            data-section={item.id}
            onClick={() => options.openView(item.id)}
          >
            {item.icon}
            <span>{item.label}</span>
          </button>
        ))}
      </nav>
    );

  const menuItems = (
    <>
      {available.map((item) => (
        <Menu.Item key={item.id} leftSection={item.icon} className={`app-menu-section app-menu-${item.id}`} onClick={() => options.openView(item.id)}>
          {item.label}
        </Menu.Item>
      ))}
      {has("memory") && (
        <Menu.Item leftSection={<IconBrain size={16} />} className="app-menu-memory" onClick={() => (options.openMemory ?? (() => setMemoryOpen(true)))()}>
          {dictionary.personal.memory.open}
        </Menu.Item>
      )}
    </>
  );

  let sectionView: ReactNode | undefined;
  const billing = options.openBilling ? { openBilling: options.openBilling } : {};
  if (view !== null && engine !== undefined && tasks !== null) {
    if (view === "finance" && stores?.finance)
      sectionView = <FinancePage {...billing} store={stores.finance} engine={engine} tasks={tasks} chats={options.chats} track={options.track} />;
    if (view === "notes" && stores?.notes)
      sectionView = <NotesPage {...billing} store={stores.notes} engine={engine} tasks={tasks} chats={options.chats} track={options.track} />;
    if (view === "calendar" && stores?.calendar)
      sectionView = <CalendarPage {...billing} store={stores.calendar} engine={engine} tasks={tasks} chats={options.chats} />;
  }

  const dialogs = (
    <>
      {memoryOpen && stores?.memory && (
        <Modal opened onClose={() => setMemoryOpen(false)} title={dictionary.personal.memory.title} size="lg" className="memory-dialog">
          <MemorySettingsPage store={stores.memory} track={options.track} />
        </Modal>
      )}
      {warning !== null && (
        <Modal
          opened
          onClose={() => {
            warning.resolve(false);
            setWarning(null);
          }}
          title={dictionary.personal.signOut.title}
          size="sm"
          className="sign-out-warning"
        >
          <Text size="sm">{dictionary.personal.signOut.text(warning.pending)}</Text>
          <Group justify="flex-end" mt="md" gap="xs">
            <Button
              variant="default"
              onClick={() => {
                warning.resolve(false);
                setWarning(null);
              }}
            >
              {dictionary.personal.signOut.stay}
            </Button>
            <Button
              color="red"
              onClick={() => {
                warning.resolve(true);
                setWarning(null);
              }}
            >
              {dictionary.personal.signOut.leave}
            </Button>
          </Group>
        </Modal>
      )}
    </>
  );

  /** Whether a navigation entry still leads somewhere: a section whose store is gone does not. */
  const sectionExists = (section: SectionId) => available.some((item) => item.id === section);

  return { stores, tiles, menuItems, sectionView, dialogs, sectionExists };
}
