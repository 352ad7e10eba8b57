// The personal sections in the main window: the stores of the signed-in user, the sidebar tiles and menu
// entries, the section view in place of the chat column, the memory page, the reminder loop, and the
// sign-out warning when changes have not reached the server.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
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
import { PersonalStores, personalFeatures, useStores, userIdOf, type SectionId } from "./stores";
import { startReminders } from "../calendar/reminders";
import { CalendarPage, FinancePage, MemorySettingsPage, NotesPage, preloadSectionPages } from "./lazy";
import { OPEN_MEMORY_EVENT } from "../chat/MemoryMark";
import "./sections.css";

export const VIEW_PREFIX = "view:";
export const viewOf = (entry: string): SectionId | null => (entry.startsWith(VIEW_PREFIX) ? (entry.slice(VIEW_PREFIX.length) as SectionId) : null);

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
  const stores = useMemo(() => new PersonalStores(), []);
  useStores(stores);
  const { state, session, engine, tasks, view } = options;
  const signedIn = state.phase === "signed_in";
  const userId = signedIn ? userIdOf(state.session?.user as { user_id?: unknown; id?: unknown } | undefined) : null;
  const features = personalFeatures(signedIn ? state.config?.features : undefined);
  const featuresKey = JSON.stringify(features);
  const [memoryOpen, setMemoryOpen] = useState(false);
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const [warning, setWarning] = useState<{ pending: number; resolve: (leave: boolean) => void } | null>(null);

  useEffect(() => {
    stores.update(userId, JSON.parse(featuresKey));
  }, [stores, userId, featuresKey]);

  useEffect(() => {
    engine?.setPersonalStores(stores.engineStores(), () => stores.memory);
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
    session.attachPersonalStores({
      forgetPersonalStores: () => stores.forget(),
      beforeSignOut: async () => {
        const pending = await stores.pendingAfterSync();
        if (pending === 0) return true;
        return new Promise<boolean>((resolve) => warningRef.current({ pending, resolve }));
      },
    });
  }, [session, stores]);

  // The reminder loop runs from sign-in while the calendar is on.
  const calendar = stores.calendar;
  useEffect(() => {
    if (calendar === null || userId === null) return;
    return startReminders({ store: calendar, userId });
  }, [calendar, userId]);

  const available: { id: SectionId; label: string; icon: ReactNode }[] = [
    ...(stores.finance !== null ? [{ id: "finance" as const, label: dictionary.finance.menu, icon: <IconCurrencyRubel size={16} /> }] : []),
    ...(stores.notes !== null ? [{ id: "notes" as const, label: dictionary.notes.menu, icon: <IconNotebook size={16} /> }] : []),
    ...(stores.calendar !== null ? [{ id: "calendar" as const, label: dictionary.calendar.menu, icon: <IconCalendarEvent size={16} /> }] : []),
  ];

  const tiles =
    available.length === 0 ? undefined : (
      <nav className="section-tiles" aria-label={dictionary.personal.tiles}>
        {available.map((item) => (
          <button key={item.id} type="button" className={`section-tile${view === item.id ? " active" : ""}`} data-section={item.id} onClick={() => options.openView(item.id)}>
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
      {stores.memory !== null && (
        <Menu.Item leftSection={<IconBrain size={16} />} className="app-menu-memory" onClick={() => (options.openMemory ?? (() => setMemoryOpen(true)))()}>
          {dictionary.personal.memory.open}
        </Menu.Item>
      )}
    </>
  );

  let sectionView: ReactNode | undefined;
  const billing = options.openBilling ? { openBilling: options.openBilling } : {};
  if (view !== null && engine !== undefined && tasks !== null) {
    if (view === "finance" && stores.finance !== null) sectionView = <FinancePage {...billing} store={stores.finance} engine={engine} tasks={tasks} chats={options.chats} track={options.track} />;
    if (view === "notes" && stores.notes !== null) sectionView = <NotesPage {...billing} store={stores.notes} engine={engine} tasks={tasks} chats={options.chats} track={options.track} />;
    if (view === "calendar" && stores.calendar !== null) sectionView = <CalendarPage {...billing} store={stores.calendar} engine={engine} tasks={tasks} chats={options.chats} />;
  }

  const dialogs = (
    <>
      {memoryOpen && stores.memory !== null && (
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
