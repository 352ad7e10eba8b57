// Russian interface texts: product name, common buttons, the language setting.

export const common = {
  product: "НИВОРА",
  actions: {
    ok: "Хорошо",
    cancel: "Отмена",
    close: "Закрыть",
    save: "Сохранить",
    retry: "Повторить",
    continue: "Продолжить",
    back: "Назад",
    done: "Готово",
    open: "Открыть",
    copy: "Копировать",
    copied: "Скопировано",
    delete: "Удалить",
    more: "Ещё",
  },
  language: {
    title: "Язык интерфейса",
    hint: "Язык меню, кнопок и сообщений.",
    options: {
      system: "Как в системе",
      ru: "Русский",
      en: "English",
    },
  },
};

/** Texts the request fields of the personal sections (finance, notes, calendar) share. */
export const sectionField = {
  filesPlaceholder: "Что сделать с файлами?",
  attachTitle: "Прикрепить",
  manual: "Вручную",
  dictate: "Надиктовать",
  stopDictation: "Остановить запись",
  stop: "Остановить",
  thinking: "Разбираюсь…",
  openHistory: "Открыть историю",
  hideReply: "Скрыть ответ",
  stopped: "Остановлено.",
  noCredits: "Закончились кредиты.",
  topUp: "Пополнить",
};
