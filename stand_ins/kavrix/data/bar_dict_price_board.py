"""The host's price board over the current bars (`env.get_bar`)."""

import numpy as np

from kavrix.environment import Environment
from kavrix.interface import AbstractPriceBoard


class BarDictPriceBoard(AbstractPriceBoard):
    def __init__(self):
        self._env = Environment.get_instance()

    def get_last_price(self, order_book_id):
        return self._env.get_bar(order_book_id).last

    def get_limit_up(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_up

    def get_limit_down(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_down

    def get_a1(self, order_book_id):
        return np.nan

    def get_b1(self, order_book_id):
        return np.nan
