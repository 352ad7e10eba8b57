// The search dialog (Ctrl+K): the query over every visible chat, hits with their highlighted snippets, or the recent chats.
import { memo, useCallback, useDeferredValue, useMemo, useRef, useState } from "react";
import { Modal, Text, TextInput, UnstyledButton } from "@mantine/core";
import IconSearch from "@tabler/icons-react/icons/IconSearch";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import { shownTitle, type Chat } from "./chats";
import { recentChats, resultDate, searchChats, snippet, type SearchHit } from "./search";

export interface SearchDialogProps {
  chats: readonly Chat[];
  onPick: (chatId: string, messageId?: string) => void;
  onClose: () => void;
}

function Highlighted({ text, query }: { text: string; query: string }) {
  const { text: shown, ranges } = snippet(text, query);
  const parts: { text: string; hit: boolean }[] = [];
  let at = 0;
  for (const [start, end] of ranges) {
    if (start < at) continue;
    if (start > at) parts.push({ text: shown.slice(at, start), hit: false });
    parts.push({ text: shown.slice(start, end), hit: true });
    at = end;
  }
  if (at < shown.length) parts.push({ text: shown.slice(at), hit: false });
  return <>{parts.map((part, index) => (part.hit ? <mark key={index}>{part.text}</mark> : <span key={index}>{part.text}</span>))}</>;
}

/** The list under the field: drawn again only when the query it shows or its hits change, not on every keystroke. */
const SearchResults = memo(function SearchResults({
  query,
  hits,
  recent,
  titleOf,
  onPick,
}: {
  query: string;
  hits: SearchHit[];
  recent: ReturnType<typeof recentChats>;
  titleOf: Map<string, Chat>;
  onPick: (chatId: string, messageId?: string) => void;
}) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.chat.search;
  const now = new Date();
  return (
    // The query whose results are shown: with a deferred render it can trail the field for a moment.
    <div className="search-results" role="listbox" data-query={query}>
      {query.trim() === "" ? (
        <>
          <Text size="xs" c="dimmed" className="search-section">
            {texts.recent}
          </Text>
          {recent.map((item) => (
            <UnstyledButton key={item.chatId} className="search-result" role="option" onClick={() => onPick(item.chatId)}>
              <span className="search-result-title">{item.title}</span>
              <span className="search-result-date">{resultDate(item.at, now, language)}</span>
              {item.text && <span className="search-result-text">{item.text}</span>}
            </UnstyledButton>
          ))}
        </>
      ) : hits.length === 0 ? (
        <Text size="sm" c="dimmed" className="search-empty">
          {texts.nothingFound}
        </Text>
      ) : (
        hits.map((hit) => {
          const chat = titleOf.get(hit.chatId);
          const key = `${hit.chatId}:${hit.messageId ?? "title"}`;
          return (
            <UnstyledButton
              key={key}
              data-hit={key}
              className="search-result"
              role="option"
              data-role={hit.role}
              onClick={() => onPick(hit.chatId, hit.messageId)}
            >
              <span className="search-result-title">
                {hit.role === "title" ? <Highlighted text={hit.text} query={query} /> : chat === undefined ? "" : shownTitle(chat)}
              </span>
              <span className="search-result-date">{resultDate(hit.at, now, language)}</span>
              {hit.role !== "title" && (
                <span className="search-result-text">
                  <b>{hit.role === "user" ? texts.you : texts.assistant}: </b>
                  <Highlighted text={hit.text} query={query} />
                </span>
              )}
            </UnstyledButton>
          );
        })
      )}
    </div>
  );
});

export function SearchDialog({ chats, onPick, onClose }: SearchDialogProps) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.search;
  const [query, setQuery] = useState("");
  const deferred = useDeferredValue(query);
  const hits = useMemo(() => searchChats(chats, deferred), [chats, deferred]);
  const recent = useMemo(() => (deferred.trim() === "" ? recentChats(chats) : []), [chats, deferred]);
  const titleOf = useMemo(() => new Map(chats.map((chat) => [chat.id, chat])), [chats]);
  // The list keeps its props between keystrokes while the caller's pick stays the same.
  const pick = useRef(onPick);
  pick.current = onPick;
  const pickResult = useCallback((chatId: string, messageId?: string) => pick.current(chatId, messageId), []);
  return (
    <Modal
      opened
      onClose={onClose}
      title={texts.title}
      size="lg"
      classNames={{ content: "search-dialog" }}
      closeButtonProps={{ "aria-label": dictionary.chat.dialog.close }}
    >
      <TextInput
        data-autofocus
        leftSection={<IconSearch size={16} />}
        aria-label={texts.title}
        placeholder={texts.title}
        value={query}
        onChange={(event) => setQuery(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && hits.length > 0) onPick(hits[0].chatId, hits[0].messageId);
        }}
      />
      <SearchResults query={deferred} hits={hits} recent={recent} titleOf={titleOf} onPick={pickResult} />
    </Modal>
  );
}
