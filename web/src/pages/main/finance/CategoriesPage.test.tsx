// The categories page over a finance store that syncs with an in-memory server: creating a category with an
// icon found in the catalogue, hiding and restoring a built-in one, and deleting an own one after the question.
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ru } from "../../../lib/i18n/ru";
import { FinanceVault } from "../../../lib/finance/store";
import { CARD_ACCOUNT, OTHER_EXPENSE, categoryId, serializeRecord, type Category } from "../../../lib/finance/model";
import { MemoryVaultServer } from "../../../lib/vault/testing";
import { memoryStorage } from "../../../lib/vault/storage";
import { renderInPage } from "../../common/render";
import { useVault } from "../personal/SectionFrame";
import { CategoriesPage } from "./CategoriesPage";

const texts = ru.finance.categoriesView;

afterEach(cleanup);

function Harness({ store }: { store: FinanceVault }) {
  useVault(store);
  return <CategoriesPage state={store.state} store={store} onBack={() => undefined} />;
}

async function setup() {
  const server = new MemoryVaultServer();
  const store = new FinanceVault({ userId: "u1", transport: server.transport(), storage: memoryStorage() });
  await store.load();
  renderInPage(<Harness store={store} />);
  return { server, store };
}

const serverCategory = (server: MemoryVaultServer, name: string) =>
  [...server.records.values()].find((record) => record.kind === "category" && !record.deleted && (record.data as Record<string, unknown> | null)?.name === name)
    ?.data as Partial<Category> | undefined;

it("creates a category with an icon found by the catalogue's search and a colour, and syncs it", async () => {
  const { server, store } = await setup();
  fireEvent.click(screen.getByRole("button", { name: texts.add }));
  fireEvent.change(screen.getByLabelText(texts.name), { target: { value: "Кофейни" } });
  // The name's suggestions come first, the coffee icon among them and picked by default.
  expect(screen.getByRole("button", { name: "coffee" })).toHaveAttribute("aria-pressed", "true");
  fireEvent.click(screen.getByRole("button", { name: texts.allIcons }));
  const picker = screen.getByRole("dialog", { name: texts.iconsTitle });
  fireEvent.change(within(picker).getByLabelText(texts.iconsSearch), { target: { value: "пицца" } });
  expect(within(picker).getByRole("status")).toHaveTextContent(texts.iconsFound(1));
  fireEvent.click(within(picker).getByRole("button", { name: "Пицца" }));
  expect(screen.queryByRole("dialog", { name: texts.iconsTitle })).toBeNull();
  fireEvent.click(screen.getByRole("radio", { name: texts.colors.orange }));
  fireEvent.click(screen.getByRole("button", { name: texts.create }));
  await waitFor(() => expect(serverCategory(server, "Кофейни")).toMatchObject({ name: "Кофейни", direction: "expense", icon: "pizza", color: "orange" }));
  expect(store.state.categories.find((category) => category.name === "Кофейни")?.icon).toBe("pizza");
});

it("says when the catalogue finds nothing", async () => {
  await setup();
  fireEvent.click(screen.getByRole("button", { name: texts.add }));
  fireEvent.click(screen.getByRole("button", { name: texts.allIcons }));
  fireEvent.change(screen.getByLabelText(texts.iconsSearch), { target: { value: "xqz" } });
  expect(screen.getByRole("status")).toHaveTextContent(texts.iconsNone);
});

it("hides a built-in category and shows it again; the other-expense one cannot be hidden", async () => {
  const { store } = await setup();
  const taxi = categoryId("taxi");
  fireEvent.click(screen.getByText("Такси"));
  fireEvent.click(screen.getByRole("button", { name: texts.hide }));
  await waitFor(() => expect(store.state.categories.find((category) => category.id === taxi)?.hidden).toBe(true));
  expect(screen.getByText(texts.hidden)).toBeInTheDocument();
  fireEvent.click(screen.getByRole("button", { name: texts.restore }));
  await waitFor(() => expect(store.state.categories.find((category) => category.id === taxi)?.hidden).toBeFalsy());
  fireEvent.click(screen.getByText("Прочее"));
  expect(screen.queryByRole("button", { name: texts.hide })).toBeNull();
  expect(store.state.categories.find((category) => category.id === OTHER_EXPENSE)?.hidden).toBeFalsy();
});

it("deletes an own category after telling how many operations move to «Прочее»", async () => {
  const { store } = await setup();
  const own: Category = { kind: "category", id: "own-cat", updatedAt: 1, name: "Кофейни", direction: "expense", icon: "coffee" };
  await act(async () => {
    await store.writeRecord(own.id, "category", 1, serializeRecord(own));
    for (const id of ["op-1", "op-2"])
      await store.put({
        kind: "operation",
        id,
        updatedAt: 1,
        type: "expense",
        accountId: CARD_ACCOUNT,
        date: "2026-03-01",
        amount: 35000,
        currency: "RUB",
        categoryId: own.id,
        source: "form",
        createdAt: 1,
      });
  });
  fireEvent.click(await screen.findByText("Кофейни"));
  fireEvent.click(screen.getByRole("button", { name: texts.delete }));
  expect(screen.getByRole("alertdialog")).toHaveTextContent(texts.deleteMoves(2, texts.other));
  fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: texts.delete }));
  await waitFor(() => expect(store.state.categories.some((category) => category.id === own.id)).toBe(false));
  // The operations stay and read as «Прочее».
  expect(store.state.operations.map((operation) => operation.categoryId)).toEqual([OTHER_EXPENSE, OTHER_EXPENSE]);
});
