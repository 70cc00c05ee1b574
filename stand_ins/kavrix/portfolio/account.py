"""A minimal host account."""


class Account(object):
    def __init__(self, account_type="STOCK", total_cash=0.0):
        self.type = account_type
        self.total_cash = total_cash
        self.positions = {}

    def __repr__(self):
        return "Account(type={}, total_cash={})".format(self.type, self.total_cash)
