"""Translation. The English text is the key; `translations` maps keys to
translated texts (empty: every text translates to itself)."""

translations = {}


def gettext(message):
    return translations.get(message, message)


def set_translations(mapping):
    translations.clear()
    translations.update(mapping)
