// Russian interface texts: what the personal sections share (the page frame's lines and banners, the sidebar tiles, sign-out).
import { ruPlural } from "../plural";

export const personal = {
  tiles: "Разделы",
  notSynced: "Изменения ещё не синхронизированы",
  superseded: "Запись изменили на другом устройстве — показана свежая версия",
  supersededDeleted: "Запись удалили на другом устройстве — ваша правка не сохранилась",
  lost: (count: number) =>
    `${count} ${ruPlural(count, "ваша правка", "ваши правки", "ваших правок")} не ${ruPlural(count, "вошла", "вошли", "вошли")} в общую версию`,
  lostRestore: "Вернуть мою",
  lostDrop: "Забыть",
  refused: (count: number) =>
    `Сервер не принял ${count} ${ruPlural(count, "изменение", "изменения", "изменений")}: ${ruPlural(count, "оно есть", "они есть", "они есть")} только на этом компьютере`,
  dismiss: "Закрыть",
  fresh: "Новое",
  history: "История раздела",
  historyEmpty: "Здесь пока пусто.",
  you: "Вы",
  recordedMore: (count: number) => `и ещё ${count}`,
  undone: "Отменено",
  undoFailed: "Не удалось отменить.",
  undoChanged: "Запись уже изменили после этого — отменить нельзя, чтобы не потерять ту правку.",
  undoUnknown: "Эту запись отменить нельзя: её прежняя версия не сохранилась.",
  signOut: {
    title: "Не всё сохранено",
    text: (count: number) =>
      `${count} ${ruPlural(count, "изменение", "изменения", "изменений")} в разделах ещё не ${ruPlural(count, "дошло", "дошли", "дошли")} до сервера. Если выйти сейчас, ${ruPlural(count, "оно пропадёт", "они пропадут", "они пропадут")}.`,
    stay: "Не выходить",
    leave: "Выйти всё равно",
  },
  memory: {
    open: "Память",
    title: "Память",
    localCopy: "Сервер не ответил — показана копия на этом компьютере.",
    erasedFailed: "Не удалось очистить память.",
    edited: "Сохранено.",
  },
};
