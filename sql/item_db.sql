-- The item table that wareloader fills: one row per item of db/item_db.txt and db/item_db2.txt.
-- wareloader writes every value as quoted text and the server converts it to the column's type,
-- so numeric columns need numeric text in the item files.
CREATE TABLE IF NOT EXISTS `item_db` (
  `ID` smallint(5) unsigned NOT NULL,
  `Name` varchar(24) NOT NULL DEFAULT '',
  `JName` varchar(50) NOT NULL DEFAULT '',
  `Type` tinyint(2) unsigned NOT NULL DEFAULT 0,
  `Price` mediumint(10) unsigned NOT NULL DEFAULT 0,
  `Sell` mediumint(10) unsigned NOT NULL DEFAULT 0,
  `Weight` smallint(5) unsigned NOT NULL DEFAULT 0,
  `ATK` smallint(5) unsigned NOT NULL DEFAULT 0,
  `DEF` smallint(5) unsigned NOT NULL DEFAULT 0,
  `Range` tinyint(2) unsigned NOT NULL DEFAULT 0,
  `Slot` tinyint(2) unsigned NOT NULL DEFAULT 0,
  `Job` int(10) unsigned NOT NULL DEFAULT 0,
  `Gender` tinyint(2) unsigned NOT NULL DEFAULT 0,
  `Loc` mediumint(7) unsigned NOT NULL DEFAULT 0,
  `wLV` tinyint(2) unsigned NOT NULL DEFAULT 0,
  `eLV` tinyint(3) unsigned NOT NULL DEFAULT 0,
  `View` smallint(5) unsigned NOT NULL DEFAULT 0,
  `UseScript` text,
  `EquipScript` text,
  PRIMARY KEY (`ID`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;
