// The categories page of the finance settings: the categories of one direction (own ones by name, then the
// built-in ones), an inline form with the name, the icon (suggestions for the name and the whole catalogue with
// its search) and the colour, hiding built-in categories and deleting own ones.
import { useMemo, useState } from "react";
import { ActionIcon, Button, Group, SegmentedControl, Stack, Text, TextInput, Tooltip, UnstyledButton } from "@mantine/core";
import IconArrowLeft from "@tabler/icons-react/icons/IconArrowLeft";
import { newId } from "../../../lib/ids";
import { ICON_GROUPS, searchIcons, suggestIcons, type CatalogueIcon } from "../../../lib/finance/icon-catalogue";
import {
  CATEGORY_COLORS,
  OTHER_EXPENSE,
  OTHER_INCOME,
  isBuiltinCategory,
  type Category,
  type CategoryColor,
  type Direction,
  type FinanceState,
} from "../../../lib/finance/model";
import type { FinanceVault } from "../../../lib/finance/store";
import { useDictionary } from "../../common/use-dictionary";
import { CategoryIcon } from "./icons";
import { ConfirmBlock } from "../personal/ConfirmBlock";

export interface CategoriesPageProps {
  state: FinanceState;
  store: FinanceVault;
  onBack: () => void;
}

type Editing = { category: Category | null; direction: Direction };

const byName = (a: Category, b: Category) => a.name.localeCompare(b.name, "ru");

export function CategoriesPage({ state, store, onBack }: CategoriesPageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.finance.categoriesView;
  const [direction, setDirection] = useState<Direction>("expense");
  const [editing, setEditing] = useState<Editing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ofDirection = state.categories.filter((category) => category.direction === direction);
  const own = ofDirection.filter((category) => !category.hidden && !isBuiltinCategory(category.id)).sort(byName);
  const builtin = ofDirection.filter((category) => !category.hidden && isBuiltinCategory(category.id));
  const hidden = ofDirection.filter((category) => category.hidden);
  const write = async (category: Category) => {
    try {
      await store.put(category);
      setError(null);
    } catch {
      setError(dictionary.finance.form.errors.save);
      return false;
    }
    void store.sync().catch(() => undefined);
    return true;
  };

  const row = (category: Category) =>
    editing?.category?.id === category.id ? (
      <CategoryForm key={category.id} state={state} store={store} editing={editing} onDone={() => setEditing(null)} write={write} />
    ) : (
      <UnstyledButton key={category.id} className="finance-category-item" onClick={() => setEditing({ category, direction })} data-category-id={category.id}>
        <span className={`finance-badge finance-tone-${category.color ?? "blue"}`}>
          <CategoryIcon name={category.icon} />
        </span>
        <Text size="sm">{category.name}</Text>
      </UnstyledButton>
    );

  return (
    <Stack gap={10} className="finance-categories-page">
      <Group gap={6}>
        <ActionIcon variant="subtle" aria-label={texts.back} onClick={onBack}>
          <IconArrowLeft size={16} />
        </ActionIcon>
        <Text fw={600}>{texts.title}</Text>
      </Group>
      <Group justify="space-between">
        <SegmentedControl
          size="xs"
          aria-label={texts.direction}
          value={direction}
          onChange={(value) => {
            setDirection(value as Direction);
            setEditing(null);
          }}
          data={[
            { value: "expense", label: texts.expense },
            { value: "income", label: texts.income },
          ]}
        />
        <Button size="xs" variant="light" onClick={() => setEditing({ category: null, direction })} className="finance-add-category">
          {texts.add}
        </Button>
      </Group>
      {editing !== null && editing.category === null && (
        <CategoryForm state={state} store={store} editing={editing} onDone={() => setEditing(null)} write={write} />
      )}
      <Stack gap={2}>
        {own.map(row)}
        {builtin.map(row)}
      </Stack>
      {hidden.length > 0 && (
        <Stack gap={2}>
          <Text size="xs" fw={600} c="dimmed">
            {texts.hidden}
          </Text>
          {hidden.map((category) => (
            <Group key={category.id} justify="space-between">
              <Group gap={8}>
                <span className="finance-badge finance-tone-grey">
                  <CategoryIcon name={category.icon} />
                </span>
                <Text size="sm" c="dimmed">
                  {category.name}
                </Text>
              </Group>
              <Button size="compact-xs" variant="subtle" onClick={() => void write({ ...category, hidden: false })}>
                {texts.restore}
              </Button>
            </Group>
          ))}
          <Text size="xs" c="dimmed">
            {texts.hint}
          </Text>
        </Stack>
      )}
      {error !== null && (
        <Text size="sm" c="red" role="alert">
          {error}
        </Text>
      )}
    </Stack>
  );
}

function CategoryForm({
  state,
  store,
  editing,
  onDone,
  write,
}: {
  state: FinanceState;
  store: FinanceVault;
  editing: Editing;
  onDone: () => void;
  write: (category: Category) => Promise<boolean>;
}) {
  const texts = useDictionary().finance.categoriesView;
  const current = editing.category;
  const [name, setName] = useState(current?.name ?? "");
  const [icon, setIcon] = useState(current?.icon ?? "");
  const [color, setColor] = useState<CategoryColor>(current?.color ?? "blue");
  const [catalogue, setCatalogue] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const suggestions = useMemo(() => suggestIcons(name, editing.direction), [name, editing.direction]);
  const shownIcons = [...(icon !== "" ? [icon] : []), ...suggestions.filter((item) => item !== icon)].slice(0, 10);
  const chosenIcon = icon !== "" ? icon : suggestions[0];
  const operations = current === null ? 0 : state.operations.filter((operation) => operation.categoryId === current.id).length;

  const save = async () => {
    const trimmed = name.trim().slice(0, 60);
    if (trimmed === "") return;
    const record: Category =
      current === null
        ? { kind: "category", id: newId(), updatedAt: 0, name: trimmed, direction: editing.direction, icon: chosenIcon, color }
        : { ...current, name: trimmed, icon: chosenIcon, color };
    if (await write(record)) onDone();
  };
  const remove = async () => {
    if (current === null) return;
    try {
      await store.remove(current.id, "category");
    } catch {
      return;
    }
    void store.sync().catch(() => undefined);
    onDone();
  };

  return (
    <Stack gap={8} className="finance-category-form section-card" role="group" aria-label={current?.name ?? texts.add}>
      <TextInput
        size="xs"
        label={texts.name}
        placeholder={texts.namePlaceholder}
        value={name}
        maxLength={60}
        data-autofocus
        onChange={(event) => setName(event.currentTarget.value.slice(0, 60))}
        onKeyDown={(event) => event.key === "Enter" && void save()}
      />
      <div>
        <Text size="xs" fw={500}>
          {name.trim() !== "" ? texts.iconsFor(name.trim()) : texts.icon}
        </Text>
        <Group gap={4} className="finance-icon-choices">
          {shownIcons.map((item) => (
            <IconChoice key={item} name={item} selected={item === chosenIcon} onPick={() => setIcon(item)} />
          ))}
          <Button size="compact-xs" variant="subtle" onClick={() => setCatalogue((open) => !open)} className="finance-all-icons">
            {texts.allIcons}
          </Button>
        </Group>
      </div>
      {catalogue && (
        <IconPicker
          suggested={suggestions}
          onPick={(item) => {
            setIcon(item);
            setCatalogue(false);
          }}
          onClose={() => setCatalogue(false)}
        />
      )}
      <div>
        <Text size="xs" fw={500}>
          {texts.color}
        </Text>
        <Group gap={6} role="radiogroup" aria-label={texts.color}>
          {CATEGORY_COLORS.map((tone) => (
            <Tooltip key={tone} label={texts.colors[tone]}>
              <button
                type="button"
                role="radio"
                aria-checked={tone === color}
                aria-label={texts.colors[tone]}
                className={`finance-swatch finance-tone-${tone}${tone === color ? " selected" : ""}`}
                onClick={() => setColor(tone)}
              />
            </Tooltip>
          ))}
        </Group>
      </div>
      {confirmDelete && current !== null ? (
        <ConfirmBlock
          className="finance-confirm"
          label={texts.deleteTitle}
          title={texts.deleteTitle}
          message={operations > 0 ? texts.deleteMoves(operations, current.direction === "expense" ? texts.other : texts.otherIncome) : texts.deleteEmpty}
          confirm={texts.delete}
          cancel={texts.cancel}
          onConfirm={() => void remove()}
          onCancel={() => setConfirmDelete(false)}
        />
      ) : (
        <Group gap={6}>
          <Button size="xs" onClick={() => void save()} disabled={name.trim() === ""} className="finance-save-category">
            {current === null ? texts.create : texts.save}
          </Button>
          <Button size="xs" variant="default" onClick={onDone}>
            {texts.cancel}
          </Button>
          <span className="section-header-spacer" />
          {current !== null &&
            current.id !== OTHER_EXPENSE &&
            current.id !== OTHER_INCOME &&
            (isBuiltinCategory(current.id) ? (
              <Button size="xs" variant="subtle" color="gray" onClick={() => void write({ ...current, hidden: true }).then((done) => done && onDone())}>
                {texts.hide}
              </Button>
            ) : (
              <Button size="xs" variant="subtle" color="red" onClick={() => setConfirmDelete(true)}>
                {texts.delete}
              </Button>
            ))}
        </Group>
      )}
    </Stack>
  );
}

function IconChoice({ name, selected, onPick, label }: { name: string; selected: boolean; onPick: () => void; label?: string }) {
  return (
    <button
      type="button"
      className={`finance-icon-choice${selected ? " selected" : ""}`}
      aria-pressed={selected}
      aria-label={label ?? name}
      data-icon={name}
      onClick={onPick}
    >
      <CategoryIcon name={name} size={18} />
    </button>
  );
}

function IconPicker({ suggested, onPick, onClose }: { suggested: readonly string[]; onPick: (name: string) => void; onClose: () => void }) {
  const texts = useDictionary().finance.categoriesView;
  const [query, setQuery] = useState("");
  const [group, setGroup] = useState<string | null>(null);
  const found = query.trim() === "" ? null : searchIcons(query);
  const groups = group === null ? ICON_GROUPS : ICON_GROUPS.filter((item) => item.id === group);
  const grid = (icons: readonly CatalogueIcon[]) => (
    <Group gap={4}>
      {icons.map((item) => (
        <Tooltip key={item.name} label={item.label}>
          <span>
            <IconChoice name={item.name} label={item.label} selected={false} onPick={() => onPick(item.name)} />
          </span>
        </Tooltip>
      ))}
    </Group>
  );
  return (
    <div className="finance-icon-picker" role="dialog" aria-label={texts.iconsTitle} onKeyDown={(event) => event.key === "Escape" && onClose()}>
      <Group justify="space-between">
        <Text size="sm" fw={600}>
          {texts.iconsTitle}
        </Text>
        <Button size="compact-xs" variant="subtle" onClick={onClose}>
          {texts.iconsClose}
        </Button>
      </Group>
      <TextInput
        size="xs"
        aria-label={texts.iconsSearch}
        placeholder={texts.iconsSearchPlaceholder}
        value={query}
        onChange={(event) => setQuery(event.currentTarget.value)}
        className="finance-icon-search"
      />
      {found !== null ? (
        <>
          <Text size="xs" c="dimmed" role="status">
            {found.length > 0 ? texts.iconsFound(found.length) : texts.iconsNone}
          </Text>
          {grid(found)}
        </>
      ) : (
        <>
          <Group gap={4} role="tablist" aria-label={texts.iconsGroups}>
            <Button size="compact-xs" variant={group === "suggested" ? "filled" : "light"} onClick={() => setGroup(group === "suggested" ? null : "suggested")}>
              {texts.suggestedChip}
            </Button>
            {ICON_GROUPS.map((item) => (
              <Button
                key={item.id}
                size="compact-xs"
                variant={group === item.id ? "filled" : "light"}
                onClick={() => setGroup(group === item.id ? null : item.id)}
              >
                {item.chip}
              </Button>
            ))}
          </Group>
          {group === "suggested"
            ? grid(suggested.map((name) => ICON_GROUPS.flatMap((item) => item.icons).find((item) => item.name === name)!).filter(Boolean))
            : groups.map((item) => (
                <div key={item.id}>
                  <Text size="xs" fw={600} c="dimmed">
                    {item.title}
                  </Text>
                  {grid(item.icons)}
                </div>
              ))}
        </>
      )}
    </div>
  );
}
