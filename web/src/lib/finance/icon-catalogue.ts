// The catalogue of category icons (14 groups of named icons with Russian labels and keywords) and its search:
// the icon picker's search field and the icons suggested for a category name. Pure data and functions; the
// pictures behind the names are in the finance page's icons.
import type { Direction } from "./model";
import { normalizeText } from "./money";

export interface CatalogueIcon {
  name: string;
  label: string;
  keywords: readonly string[];
}

export interface IconGroup {
  id: string;
  chip: string;
  title: string;
  keywords: readonly string[];
  icons: readonly CatalogueIcon[];
}

const icon = (name: string, label: string, ...keywords: string[]): CatalogueIcon => ({ name, label, keywords });

export const ICON_GROUPS: readonly IconGroup[] = [
  {
    id: "food",
    chip: "Еда",
    title: "Еда и продукты",
    keywords: ["еда", "продукты", "магазин", "супермаркет"],
    icons: [
      icon("shopping-cart", "Тележка", "продукты", "супермаркет", "магазин", "гипермаркет"),
      icon("apple", "Яблоко", "фрукты", "овощи", "рынок"),
      icon("carrot", "Морковь", "овощи", "рынок", "зелень"),
      icon("croissant", "Выпечка", "хлеб", "булочная", "пекарня"),
      icon("egg", "Яйца", "завтрак", "продукты"),
      icon("fish", "Рыба", "морепродукты"),
      icon("milk", "Молоко", "молочное", "кефир", "сыр"),
      icon("beef", "Мясо", "мясная лавка", "колбаса"),
    ],
  },
  {
    id: "cafe",
    chip: "Кафе",
    title: "Кафе и рестораны",
    keywords: ["кафе", "ресторан", "обед", "ужин"],
    icons: [
      icon("coffee", "Кофе", "кофейня", "капучино", "чай"),
      icon("utensils", "Ресторан", "обед", "ужин", "столовая"),
      icon("pizza", "Пицца", "доставка еды", "фастфуд"),
      icon("sandwich", "Фастфуд", "бургер", "шаурма", "перекус"),
      icon("cup-soda", "Напитки", "газировка", "лимонад", "сок"),
      icon("beer", "Пиво", "бар", "паб", "алкоголь"),
      icon("wine", "Вино", "бар", "алкоголь"),
      icon("ice-cream-cone", "Мороженое", "десерт", "сладкое"),
    ],
  },
  {
    id: "transport",
    chip: "Транспорт",
    title: "Транспорт и авто",
    keywords: ["транспорт", "проезд", "поездка", "дорога", "авто"],
    icons: [
      icon("bus", "Автобус", "проезд", "метро", "общественный транспорт"),
      icon("train-front", "Поезд", "электричка", "ржд", "метро"),
      icon("car-taxi-front", "Такси", "taxi", "uber", "яндекс"),
      icon("car-front", "Машина", "автомобиль", "авто", "каршеринг"),
      icon("fuel", "Бензин", "заправка", "топливо", "азс"),
      icon("bike", "Велосипед", "самокат", "прокат"),
      icon("square-parking", "Парковка", "стоянка", "платная дорога"),
      icon("wrench", "Автосервис", "ремонт машины", "шиномонтаж", "мойка"),
    ],
  },
  {
    id: "home",
    chip: "Дом",
    title: "Дом и ЖКУ",
    keywords: ["дом", "квартира", "жку", "жкх", "коммуналка"],
    icons: [
      icon("house", "Дом", "квартира", "жильё", "жку"),
      icon("key-round", "Аренда", "съём", "ипотека", "ключи"),
      icon("lightbulb", "Электричество", "свет", "электроэнергия"),
      icon("droplet", "Вода", "водоснабжение", "водоканал"),
      icon("flame", "Газ", "отопление"),
      icon("sofa", "Мебель", "диван", "интерьер"),
      icon("hammer", "Ремонт", "стройка", "инструменты"),
      icon("spray-can", "Бытовая химия", "уборка", "химия", "клининг"),
    ],
  },
  {
    id: "health",
    chip: "Здоровье",
    title: "Здоровье",
    keywords: ["здоровье", "медицина", "врач", "лечение"],
    icons: [
      icon("pill", "Таблетки", "аптека", "лекарства"),
      icon("stethoscope", "Врач", "клиника", "приём", "больница"),
      icon("heart-pulse", "Анализы", "медицина", "обследование"),
      icon("tooth", "Стоматолог", "зубы", "дантист"),
      icon("glasses", "Очки", "оптика", "линзы"),
      icon("syringe", "Прививка", "укол", "вакцина"),
    ],
  },
  {
    id: "sport",
    chip: "Спорт",
    title: "Спорт",
    keywords: ["спорт", "фитнес", "тренировка"],
    icons: [
      icon("dumbbell", "Спортзал", "фитнес", "тренажёрный зал", "абонемент"),
      icon("trophy", "Соревнования", "турнир", "кубок"),
      icon("football", "Мяч", "футбол", "секция"),
      icon("waves", "Бассейн", "плавание"),
      icon("footprints", "Бег", "пробежка", "марафон"),
      icon("yoga", "Йога", "растяжка", "пилатес"),
    ],
  },
  {
    id: "fun",
    chip: "Хобби",
    title: "Хобби и развлечения",
    keywords: ["хобби", "развлечения", "досуг", "отдых"],
    icons: [
      icon("ticket", "Билеты", "кино", "театр", "концерт"),
      icon("clapperboard", "Кино", "фильм", "кинотеатр"),
      icon("gamepad-2", "Игры", "видеоигры", "приставка"),
      icon("music", "Музыка", "концерт"),
      icon("book-open", "Книги", "чтение", "книга"),
      icon("palette", "Творчество", "рисование", "краски"),
      icon("camera", "Фото", "фотография"),
    ],
  },
  {
    id: "shop",
    chip: "Покупки",
    title: "Покупки",
    keywords: ["покупки", "шопинг", "магазин", "маркетплейс"],
    icons: [
      icon("shopping-bag", "Пакет", "покупки", "шопинг"),
      icon("shirt", "Одежда", "футболка", "вещи"),
      icon("shoe", "Обувь", "кроссовки", "ботинки"),
      icon("package", "Посылка", "маркетплейс", "доставка", "озон", "wildberries"),
      icon("laptop", "Техника", "ноутбук", "электроника", "компьютер"),
      icon("gem", "Украшения", "ювелирка", "кольцо"),
      icon("tag", "Ценник", "скидки", "распродажа"),
      icon("scissors", "Красота", "парикмахерская", "стрижка", "салон", "маникюр"),
    ],
  },
  {
    id: "family",
    chip: "Семья",
    title: "Семья и питомцы",
    keywords: ["семья", "дети", "родные", "питомцы"],
    icons: [
      icon("baby", "Ребёнок", "дети", "малыш", "коляска"),
      icon("heart", "Сердце", "любовь", "близкие"),
      icon("gift", "Подарок", "подарки", "праздник", "день рождения"),
      icon("paw-print", "Питомец", "животные", "кошка", "собака", "ветеринар"),
      icon("toy-brick", "Игрушки", "конструктор", "детский мир"),
      icon("users", "Родные", "родители", "родственники"),
    ],
  },
  {
    id: "work",
    chip: "Учёба",
    title: "Учёба и работа",
    keywords: ["учёба", "работа", "образование", "курсы"],
    icons: [
      icon("graduation-cap", "Учёба", "образование", "университет", "курсы"),
      icon("briefcase", "Работа", "офис", "портфель", "подработка"),
      icon("pencil", "Канцелярия", "ручки", "тетради"),
      icon("backpack", "Школа", "рюкзак", "школьник"),
      icon("notebook-pen", "Учебники", "конспекты", "тетрадь"),
      icon("languages", "Языки", "английский", "перевод", "репетитор"),
    ],
  },
  {
    id: "money",
    chip: "Деньги",
    title: "Деньги и банк",
    keywords: ["деньги", "финансы", "банк", "доход"],
    icons: [
      icon("wallet", "Кошелёк", "зарплата", "деньги"),
      icon("banknote", "Купюры", "наличные", "деньги"),
      icon("coins", "Монеты", "мелочь", "кэшбэк"),
      icon("hand-coins", "Перевод", "возврат долга", "помощь", "подработка"),
      icon("percent", "Процент", "проценты", "вклад", "кредит"),
      icon("piggy-bank", "Копилка", "накопления", "сбережения"),
      icon("trending-up", "Рост", "инвестиции", "акции", "дивиденды"),
      icon("landmark", "Банк", "налоги", "штрафы", "госуслуги"),
      icon("undo-2", "Возврат", "возвраты", "кэшбэк"),
      icon("credit-card", "Карта", "кредитка", "комиссия"),
    ],
  },
  {
    id: "travel",
    chip: "Путешествия",
    title: "Путешествия",
    keywords: ["путешествия", "отпуск", "туризм", "поездка"],
    icons: [
      icon("plane", "Самолёт", "авиабилеты", "перелёт"),
      icon("bed", "Отель", "гостиница", "хостел"),
      icon("luggage", "Чемодан", "багаж", "отпуск"),
      icon("map", "Экскурсии", "карта", "экскурсия"),
      icon("tent", "Поход", "палатка", "кемпинг"),
      icon("tree-palm", "Пляж", "море", "курорт"),
      icon("id-card", "Документы", "паспорт", "виза"),
    ],
  },
  {
    id: "comms",
    chip: "Связь",
    title: "Связь и подписки",
    keywords: ["связь", "телефон", "интернет", "подписки"],
    icons: [
      icon("smartphone", "Телефон", "мобильная связь", "сотовый"),
      icon("wifi", "Интернет", "wi-fi", "провайдер"),
      icon("tv", "Телевидение", "тв", "кабельное"),
      icon("repeat", "Подписки", "подписка", "сервисы", "ежемесячно"),
      icon("cloud", "Облако", "хранилище"),
      icon("mail", "Почта", "письма"),
    ],
  },
  {
    id: "other",
    chip: "Другое",
    title: "Другое",
    keywords: ["другое", "прочее", "разное"],
    icons: [
      icon("ellipsis", "Прочее", "другое", "разное"),
      icon("star", "Звезда", "избранное", "важное"),
      icon("receipt", "Чек", "квитанция", "счёт"),
      icon("calendar", "Календарь", "ежегодно", "событие"),
      icon("hand-heart", "Благотворительность", "пожертвование", "донат"),
      icon("cigarette", "Сигареты", "табак"),
      icon("circle-help", "Вопрос", "неизвестно"),
    ],
  },
];

export const DEFAULT_ICONS: Record<Direction, readonly string[]> = {
  expense: ["shopping-cart", "coffee", "house", "car-front", "gift", "tag", "heart", "star", "shopping-bag"],
  income: ["wallet", "briefcase", "banknote", "coins", "percent", "gift", "hand-coins", "piggy-bank", "trending-up"],
};

/** The normalised text split at anything but Latin or Russian letters and digits. */
export function iconWords(text: string): string[] {
  return normalizeText(text)
    .split(/[^a-z0-9а-я]+/)
    .filter((word) => word !== "");
}

/** A final vowel, "ь" or "й" dropped from a word of four letters or more, then cut to max(5, the word's length − 2). */
export function iconStem(word: string): string {
  const dropped = word.length >= 4 && /[аеиоуыэюяaeiouyьй]$/.test(word) ? word.slice(0, -1) : word;
  return dropped.slice(0, Math.max(5, word.length - 2));
}

function wordScore(query: string, word: string): number {
  if (word === query) return 10;
  if (word.startsWith(query)) return 6;
  if (word.startsWith(iconStem(query)) || (word.length >= 5 && query.startsWith(word))) return 4;
  return 0;
}

interface Indexed {
  icon: CatalogueIcon;
  order: number;
  words: string[];
  primary: Set<string>;
  groupWords: string[];
}

const INDEX: Indexed[] = ICON_GROUPS.flatMap((group) => {
  const groupWords = [...group.keywords.flatMap(iconWords), ...[group.title, group.chip].flatMap(iconWords).filter((word) => word.length >= 3)];
  return group.icons.map((item) => {
    const labelWords = iconWords(item.label);
    return {
      icon: item,
      order: 0,
      words: [...labelWords, ...item.keywords.flatMap(iconWords)],
      primary: new Set([...labelWords, ...iconWords(item.keywords[0] ?? "")]),
      groupWords,
    };
  });
}).map((item, order) => ({ ...item, order }));

export const CATALOGUE_ICON_NAMES: readonly string[] = INDEX.map((item) => item.icon.name);

/** An icon's score for one query word: its best word, an exact primary match, and its group. */
function iconScore(item: Indexed, query: string): number {
  let best = 0;
  for (const word of item.words) best = Math.max(best, wordScore(query, word));
  if (best === 0 && !item.groupWords.some((word) => wordScore(query, word) > 0)) return 0;
  const exactPrimary = best === 10 && item.primary.has(query) ? 1 : 0;
  const group = item.groupWords.some((word) => wordScore(query, word) > 0) ? 1 : 0;
  return best + exactPrimary + group;
}

function ranked(words: readonly string[], every: boolean): { icon: CatalogueIcon; score: number }[] {
  const out: { icon: CatalogueIcon; score: number; order: number }[] = [];
  for (const item of INDEX) {
    let total = 0;
    let missed = false;
    for (const word of words) {
      const score = iconScore(item, word);
      if (score === 0) missed = true;
      total += score;
    }
    if (total > 0 && !(every && missed)) out.push({ icon: item.icon, score: total, order: item.order });
  }
  return out.sort((a, b) => b.score - a.score || a.order - b.order);
}

/** The icons the search field finds: each scores on every word; by score, then in catalogue order. */
export function searchIcons(query: string): CatalogueIcon[] {
  let words = iconWords(query);
  if (words.length === 0) return [];
  if (words.length > 1 && words.some((word) => word.length >= 3)) words = words.filter((word) => word.length >= 3);
  return ranked(words, true).map((item) => item.icon);
}

/** Up to 9 icons for a category name: those its words find, those the best hit's keywords find, then the defaults. */
export function suggestIcons(name: string, direction: Direction): string[] {
  const words = iconWords(name).filter((word) => word.length >= 3);
  const hits = words.length === 0 ? [] : ranked(words, false).map((item) => item.icon);
  const related = hits.length === 0 ? [] : ranked(hits[0].keywords.flatMap(iconWords), false).map((item) => item.icon);
  const out: string[] = [];
  for (const candidate of [...hits.map((item) => item.name), ...related.map((item) => item.name), ...DEFAULT_ICONS[direction]]) {
    if (out.length === 9) break;
    if (!out.includes(candidate)) out.push(candidate);
  }
  return out;
}
