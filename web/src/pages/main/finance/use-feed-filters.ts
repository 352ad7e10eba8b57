// The feed's filters: a search over the operations' texts, an account (either side of a transfer), a category
// and the direction, where an income into an expense category (a refund) counts with the expenses.
import { useState } from "react";
import { categoryOf, type FinanceState, type Operation } from "../../../lib/finance/model";
import { matchesSearch } from "../../../lib/finance/ledger";

export type TypeFilter = "all" | "expense" | "income";

export function useFeedFilters(state: FinanceState) {
  const [query, setQuery] = useState("");
  const [accountFilter, setAccountFilter] = useState<string | null>(null);
  const [categoryFilter, setCategoryFilter] = useState<string | null>(null);
  const [typeFilter, setTypeFilter] = useState<TypeFilter>("all");
  const matches = (operation: Operation) =>
    matchesSearch(operation, state, query) &&
    (accountFilter === null || operation.accountId === accountFilter || operation.toAccountId === accountFilter) &&
    (categoryFilter === null || operation.categoryId === categoryFilter) &&
    (typeFilter === "all" ||
      (typeFilter === "expense"
        ? operation.type === "expense" || (operation.type === "income" && categoryOf(state, operation.categoryId)?.direction === "expense")
        : operation.type === "income" && categoryOf(state, operation.categoryId)?.direction !== "expense"));
  return { query, setQuery, accountFilter, setAccountFilter, categoryFilter, setCategoryFilter, typeFilter, setTypeFilter, matches };
}

export type FeedFilters = ReturnType<typeof useFeedFilters>;
