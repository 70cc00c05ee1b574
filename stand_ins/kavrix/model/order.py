"""A minimal host order."""

import itertools

_ids = itertools.count(1)


class Order(object):
    def __init__(self, order_book_id, quantity=0, side=None, price=None, position_effect=None,
                 type=None, **kwargs):
        self.order_id = next(_ids)
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.side = side
        self.price = price
        self.position_effect = position_effect
        self.type = type
        self.__dict__.update(kwargs)

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style=None, position_effect=None,
                        **kwargs):
        return cls(order_book_id, quantity, side, position_effect=position_effect, **kwargs)

    def __repr__(self):
        return "Order(order_id={}, order_book_id={}, quantity={}, side={})".format(
            self.order_id, self.order_book_id, self.quantity, self.side)
