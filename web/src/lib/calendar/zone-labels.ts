// The zones the calendar names by their city: the nominative for lists, the dative for "по <городу>".
import { currentLanguage } from "../i18n/language";
import { offsetLabel } from "./zones";

const CITIES: Record<string, [string, string]> = {
  "Europe/Moscow": ["Москва", "Москве"],
  "Europe/Minsk": ["Минск", "Минску"],
  "Europe/Kaliningrad": ["Калининград", "Калининграду"],
  "Europe/Samara": ["Самара", "Самаре"],
  "Europe/Volgograd": ["Волгоград", "Волгограду"],
  "Asia/Yekaterinburg": ["Екатеринбург", "Екатеринбургу"],
  "Asia/Omsk": ["Омск", "Омску"],
  "Asia/Novosibirsk": ["Новосибирск", "Новосибирску"],
  "Asia/Krasnoyarsk": ["Красноярск", "Красноярску"],
  "Asia/Irkutsk": ["Иркутск", "Иркутску"],
  "Asia/Yakutsk": ["Якутск", "Якутску"],
  "Asia/Vladivostok": ["Владивосток", "Владивостоку"],
  "Asia/Magadan": ["Магадан", "Магадану"],
  "Asia/Kamchatka": ["Камчатка", "Камчатке"],
  "Europe/Kiev": ["Киев", "Киеву"],
  "Europe/Kyiv": ["Киев", "Киеву"],
  "Europe/Berlin": ["Берлин", "Берлину"],
  "Europe/London": ["Лондон", "Лондону"],
  "Europe/Paris": ["Париж", "Парижу"],
  "Europe/Istanbul": ["Стамбул", "Стамбулу"],
  "Europe/Warsaw": ["Варшава", "Варшаве"],
  "Europe/Vilnius": ["Вильнюс", "Вильнюсу"],
  "Europe/Riga": ["Рига", "Риге"],
  "Asia/Almaty": ["Алматы", "Алматы"],
  "Asia/Tashkent": ["Ташкент", "Ташкенту"],
  "Asia/Tbilisi": ["Тбилиси", "Тбилиси"],
  "Asia/Yerevan": ["Ереван", "Еревану"],
  "Asia/Baku": ["Баку", "Баку"],
  "Asia/Dubai": ["Дубай", "Дубаю"],
  "Asia/Bangkok": ["Бангкок", "Бангкоку"],
  "America/New_York": ["Нью-Йорк", "Нью-Йорку"],
  UTC: ["UTC", "UTC"],
  "Etc/UTC": ["UTC", "UTC"],
};

const english = (zone: string) => (zone.split("/").pop() ?? zone).replace(/_/g, " ");

/** The city of a zone (English: the zone's last part). */
export const zoneCity = (zone: string) => (currentLanguage() === "en" ? english(zone) : (CITIES[zone]?.[0] ?? english(zone)));
/** "по Москве": the zone qualifying a time. */
export const zoneQualifier = (zone: string) => (currentLanguage() === "en" ? `${english(zone)} time` : `по ${CITIES[zone]?.[1] ?? english(zone)}`);
/** "Москва, UTC+3": the zone in a list. */
export const zoneListLabel = (zone: string, at?: number) => `${zoneCity(zone)}, ${offsetLabel(zone, at)}`;
